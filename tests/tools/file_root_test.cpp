// The served directory: every URL maps inside it or to no file at all.
#include "file_root.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace netlace::tools {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

// A scratch tree: outside/secret.txt next to root/, which holds plain files, a directory
// with an index, one without, and links that stay inside or lead out.
class FileRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "netlace-root-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = fs::canonical(pattern);
    root_ = base_ / "root";
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "empty");
    fs::create_directories(base_ / "outside");
    WriteText(base_ / "outside" / "secret.txt", "secret");
    WriteText(root_ / "a.txt", "a");
    WriteText(root_ / "with space.txt", "s");
    WriteText(root_ / "docs" / "index.html", "<p>docs</p>");
    WriteText(root_ / "docs" / "b.css", "b{}");
    fs::create_symlink(root_ / "a.txt", root_ / "link-inside");
    fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "link-out");
    fs::create_symlink(base_ / "outside", root_ / "dir-out");
    fs::create_symlink("../../outside/secret.txt", root_ / "docs" / "relative-out");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  fs::path root_;
};

TEST_F(FileRootTest, MapsUrlsToFilesInsideTheRoot) {
  const FileRoot root(root_.string());
  EXPECT_EQ(root.Directory(), root_.string());
  struct Case {
    const char* target;
    const char* file;  // relative to the root
  };
  const Case cases[] = {
      {"/a.txt", "a.txt"},
      {"/a.txt?x=1#y", "a.txt"},
      {"/%61.txt", "a.txt"},
      {"/with%20space.txt", "with space.txt"},
      {"//a.txt", "a.txt"},
      {"/./docs/./b.css", "docs/b.css"},
      {"/docs/", "docs/index.html"},
      {"/link-inside", "a.txt"},
      {"http://example.com/docs/b.css", "docs/b.css"},
  };
  for (const Case& c : cases) {
    const FileRoot::Lookup lookup = root.Resolve(c.target);
    EXPECT_EQ(lookup.outcome, FileRoot::Outcome::kFile) << c.target;
    EXPECT_EQ(lookup.path, (root_ / c.file).string()) << c.target;
  }
}

TEST_F(FileRootTest, NeverLeadsOutOfTheRoot) {
  const FileRoot root(root_.string());
  using Outcome = FileRoot::Outcome;
  struct Case {
    const char* target;
    Outcome outcome;
  };
  const Case cases[] = {
      {"/../outside/secret.txt", Outcome::kBadRequest},
      {"/docs/../../outside/secret.txt", Outcome::kBadRequest},
      {"/%2e%2e/outside/secret.txt", Outcome::kBadRequest},
      {"/%2E%2E%2foutside%2fsecret.txt", Outcome::kBadRequest},
      {"/docs/..", Outcome::kBadRequest},
      {"/..%5coutside%5csecret.txt", Outcome::kBadRequest},
      {"/a.txt%00.html", Outcome::kBadRequest},
      {"/%zz", Outcome::kBadRequest},
      {"*", Outcome::kBadRequest},
      {"outside/secret.txt", Outcome::kBadRequest},
      {"http://host/../outside/secret.txt", Outcome::kBadRequest},
      {"/link-out", Outcome::kNotFound},
      {"/dir-out/secret.txt", Outcome::kNotFound},
      {"/docs/relative-out", Outcome::kNotFound},
      {"/%252e%252e/outside/secret.txt", Outcome::kNotFound},
      {"/missing", Outcome::kNotFound},
      {"/a.txt/", Outcome::kNotFound},
      {"/dir-out/", Outcome::kNotFound},
  };
  for (const Case& c : cases) {
    const FileRoot::Lookup lookup = root.Resolve(c.target);
    EXPECT_EQ(lookup.outcome, c.outcome) << c.target;
    EXPECT_TRUE(lookup.path.empty()) << c.target;
  }
  // An absolute file name in the URL is read as a name under the root.
  EXPECT_EQ(root.Resolve((base_ / "outside" / "secret.txt").string()).outcome, Outcome::kNotFound);
}

TEST_F(FileRootTest, ADirectoryIsItsIndexOrAListingAndItsNameEndsWithASlash) {
  const FileRoot root(root_.string());
  using Outcome = FileRoot::Outcome;
  const std::string index = (root_ / "docs" / "index.html").string();
  const std::pair<const char*, FileRoot::Lookup> cases[] = {
      {"/docs", {Outcome::kAddSlash, ""}},
      {"/empty?x=1", {Outcome::kAddSlash, ""}},
      {"/empty/", {Outcome::kDirectory, (root_ / "empty").string()}},
      {"/", {Outcome::kDirectory, root_.string()}},
      {"/docs/", {Outcome::kFile, index}},
      {"/docs/./", {Outcome::kFile, index}},
  };
  for (const auto& [target, expected] : cases) {
    const FileRoot::Lookup lookup = root.Resolve(target);
    EXPECT_EQ(lookup.outcome, expected.outcome) << target;
    EXPECT_EQ(lookup.path, expected.path) << target;
  }
  // The listing leaves out what may not be served: the links that lead out of the root.
  const auto [entries, more] = root.List(root_.string());
  EXPECT_FALSE(more);
  std::string names;
  for (const FileRoot::Entry& entry : entries)
    names += entry.name + (entry.directory ? "/ " : "(" + std::to_string(entry.size) + ") ");
  EXPECT_EQ(names, "a.txt(1) docs/ empty/ link-inside(1) with space.txt(1) ");
}

TEST_F(FileRootTest, OpensOnlyARegularFileAndFollowsNoNameChangedSinceTheLookup) {
  const FileRoot root(root_.string());
  const std::string a = root.Resolve("/a.txt").path;
  const std::string css = root.Resolve("/docs/b.css").path;
  ASSERT_EQ(css, (root_ / "docs" / "b.css").string());
  FileRoot::Opened opened = root.Open(css);
  ASSERT_TRUE(opened.file);
  EXPECT_EQ(opened.file->Remaining(), 3u);
  std::string piece;
  EXPECT_EQ(opened.file->Next(piece, 2), FileBody::Read::kPiece);
  EXPECT_EQ(opened.file->Next(piece, 2), FileBody::Read::kPiece);
  EXPECT_EQ(piece, "}");
  EXPECT_EQ(opened.file->Next(piece, 2), FileBody::Read::kDone);

  // A FIFO in place of the file: opened without waiting for a writer, and refused.
  fs::remove(root_ / "a.txt");
  ASSERT_EQ(mkfifo((root_ / "a.txt").c_str(), 0600), 0);
  opened = root.Open(a);
  EXPECT_FALSE(opened.file);
  EXPECT_FALSE(opened.forbidden);
  // A link that leads out, in place of the file or of a directory on the way.
  fs::remove(root_ / "a.txt");
  fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "a.txt");
  EXPECT_FALSE(root.Open(a).file);
  fs::rename(root_ / "docs", base_ / "docs-moved");
  WriteText(base_ / "outside" / "b.css", "secret");
  fs::create_symlink(base_ / "outside", root_ / "docs");
  EXPECT_FALSE(root.Open(css).file);
  // Nothing outside the root, whatever the name.
  EXPECT_FALSE(root.Open((base_ / "outside" / "secret.txt").string()).file);
  EXPECT_FALSE(root.Open(root_.string() + "/../outside/secret.txt").file);
  EXPECT_FALSE(root.Open(root_.string() + "/empty/../../outside/secret.txt").file);
}

TEST_F(FileRootTest, ARootThatIsALinkIsTakenAsItsTarget) {
  fs::create_symlink(root_, base_ / "root-link");
  const FileRoot root((base_ / "root-link").string());
  EXPECT_EQ(root.Directory(), root_.string());
  EXPECT_EQ(root.Resolve("/a.txt").outcome, FileRoot::Outcome::kFile);
}

TEST_F(FileRootTest, RefusesARootThatIsNoDirectory) {
  EXPECT_THROW(FileRoot((root_ / "a.txt").string()), std::runtime_error);
  EXPECT_THROW(FileRoot((root_ / "missing").string()), std::runtime_error);
}

}  // namespace
}  // namespace netlace::tools
