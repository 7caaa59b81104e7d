// `netlace serve --root` as a small site against curl: index pages, directory addresses,
// listings, media types, names beyond ASCII, error pages and the access log.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "served_host.hpp"
#include "temp_dir.hpp"

namespace netlace::peers {
namespace {

using std::chrono::seconds;

// The body, then a line "--- CODE TYPE LOCATION" from -w.
struct Fetched {
  // The exit status of curl itself, not the HTTP outcome: without --fail, a 404 or 405 still gives
  // 0.
  int exit_code;
  std::string body;
  // Without the leading "--- ", for example "404 text/html; charset=utf-8 ". If the marker never
  // came, this holds curl's error output instead.
  std::string trailer;
};
// Runs curl with the fixed options in front of the caller's, then cuts the output at the marker
// that -w adds after a transfer.
Fetched Fetch(const std::string& curl, std::vector<std::string> args) {
  args.insert(args.begin(), {curl, "-sS", "--max-time", "20", "-w",
                             "\n--- %{http_code} %{content_type} %{redirect_url}"});
  const auto run = PeerProcess::Run(args, seconds(30));
  // The last marker counts, so a body that contains the same text is not cut short. With several
  // URLs, the earlier bodies and trailers therefore stay in the body.
  const std::size_t at = run.out.rfind("\n--- ");
  if (at == std::string::npos) return {run.exit_code, run.out, run.err};
  return {run.exit_code, run.out.substr(0, at), run.out.substr(at + 5)};
}

class ServeSite : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "site/sub");
    fs::create_directories(dir_ / "bare/inner dir");
    WriteFile(dir_ / "site/index.html", "<p>home</p>\n");
    WriteFile(dir_ / "site/sub/index.html", "<p>sub</p>\n");
    WriteFile(dir_ / "site/notes.md", "# notes\n");
    WriteFile(dir_ / "site/data.json", "{}\n");
    // The two bytes are the UTF-8 form of one non-ASCII letter, the same bytes that %C3%BC stands
    // for in a URL.
    WriteFile(dir_ / "site/\xc3\xbc.txt", "umlaut\n");
    // The name holds all five characters that HTML escapes: <, >, &, and both quotes.
    WriteFile(dir_ / "bare/<b>&\"'.txt", "odd\n");
    WriteFile(dir_ / "bare/plain.txt", "plain\n");
  }

  TempDir dir_;
};

// Variadic because the preprocessor splits a braced list at its commas; __VA_ARGS__ puts it
// together again. The host is declared in the caller's scope and lives until that scope ends.
// ASSERT_TRUE returns on failure, so this fits only functions that return void.
#define NETLACE_START_HOST(host, ...) \
  ServedHost host{__VA_ARGS__};       \
  ASSERT_TRUE(host.Started()) << "netlace serve did not start: " << host.ErrorText()

TEST_F(ServeSite, ServesIndexPagesAndSendsADirectoryToItsSlash) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_START_HOST(host, {"--root", dir_ / "site"});
  struct Case {
    std::vector<std::string> args;
    const char* body;  // the start of the body
    std::string trailer;
  };
  // A trailer without a redirect ends in a space, because %{redirect_url} is then empty. For
  // /sub?x=1 the slash goes before the query, giving /sub/?x=1. With -L the trailer describes the
  // final answer, so it shows 200 and no redirect.
  const Case cases[] = {
      {{host.Base() + "/"}, "<p>home</p>", "200 text/html; charset=utf-8 "},
      {{host.Base() + "/sub/"}, "<p>sub</p>", "200 text/html; charset=utf-8 "},
      {{host.Base() + "/sub?x=1"},
       "<!DOCTYPE html>",
       "301 text/html; charset=utf-8 " + host.Base() + "/sub/?x=1"},
      {{"-L", host.Base() + "/sub"}, "<p>sub</p>", "200 text/html; charset=utf-8 "},
      // curl sends the raw name percent-encoded; the server decodes it to the file's bytes.
      {{host.Base() + "/\xc3\xbc.txt"}, "umlaut", "200 text/plain; charset=utf-8 "},
      {{host.Base() + "/%C3%BC.txt"}, "umlaut", "200 text/plain; charset=utf-8 "},
      {{host.Base() + "/data.json"}, "{}", "200 application/json "},
      {{host.Base() + "/missing"}, "<!DOCTYPE html>", "404 text/html; charset=utf-8 "},
      {{"-X", "POST", host.Base() + "/notes.md"},
       "<!DOCTYPE html>",
       "405 text/html; charset=utf-8 "},
  };
  for (const Case& c : cases) {
    const Fetched fetched = Fetch(curl, c.args);
    ASSERT_EQ(fetched.exit_code, 0) << c.args.back() << ": " << fetched.trailer;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(fetched.body.rfind(c.body, 0), 0u) << c.args.back() << ": " << fetched.body;
    EXPECT_EQ(fetched.trailer, c.trailer) << c.args.back();
  }
  // A type that only the system's table knows shows that it was read.
  if (access("/etc/mime.types", R_OK) == 0) {
    EXPECT_EQ(Fetch(curl, {host.Base() + "/notes.md"}).trailer,
              "200 text/markdown; charset=utf-8 ");
  }
}

TEST_F(ServeSite, ListsADirectoryOnlyWhenAskedWithNamesEscaped) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  {
    NETLACE_START_HOST(host, {"--root", dir_ / "bare"});
    const Fetched refused = Fetch(curl, {host.Base() + "/"});
    EXPECT_EQ(refused.trailer, "403 text/html; charset=utf-8 ");
    EXPECT_NE(refused.body.find("<h1>403 Forbidden</h1>"), std::string::npos) << refused.body;
  }
  NETLACE_START_HOST(host, {"--root", dir_ / "bare", "--list"});
  const Fetched listing = Fetch(curl, {host.Base() + "/"});
  ASSERT_EQ(listing.trailer, "200 text/html; charset=utf-8 ");
  EXPECT_NE(listing.body.find(">&lt;b&gt;&amp;&quot;&#39;.txt</a>"), std::string::npos)
      << listing.body;
  EXPECT_NE(listing.body.find("<a href=\"inner%20dir/\">inner dir/</a>"), std::string::npos);
  EXPECT_EQ(listing.body.find("<b>"), std::string::npos) << "a name reached the page as markup";
  // Every link of the listing leads to its entry.
  const std::regex link("href=\"([^\"]+)\"");
  int files = 0;
  for (auto it = std::sregex_iterator(listing.body.begin(), listing.body.end(), link);
       it != std::sregex_iterator(); ++it) {
    const std::string href = (*it)[1];
    // Keeps curl from resolving dot segments itself, so the link is requested just as it is
    // listed.
    const Fetched entry = Fetch(curl, {"--path-as-is", host.Base() + "/" + href});
    EXPECT_EQ(entry.trailer.substr(0, 4), "200 ") << href;
    // A directory's link ends in a slash, so "inner%20dir/" is fetched but not counted.
    if (href.back() != '/') ++files;
    if (href == "plain.txt") {
      EXPECT_EQ(entry.body, "plain\n");
    } else if (href.find("%3Cb%3E") == 0) {
      EXPECT_EQ(entry.body, "odd\n") << href;
    }
  }
  // Also fails when the pattern matches no link at all, in which case the loop would have checked
  // nothing.
  EXPECT_EQ(files, 2);
  const Fetched inner = Fetch(curl, {host.Base() + "/inner%20dir/"});
  EXPECT_NE(inner.body.find("Index of /inner dir/"), std::string::npos) << inner.body;
  EXPECT_NE(inner.body.find("<a href=\"../\">"), std::string::npos) << inner.body;
}

TEST_F(ServeSite, LogsEveryRequestUnlessQuiet) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  for (const bool quiet : {false, true}) {
    std::vector<std::string> args{"--root", dir_ / "site"};
    if (quiet) args.push_back("--quiet");
    NETLACE_START_HOST(host, args);
    // One curl run fetches its URLs in turn, which fixes the order of the first two log lines.
    Fetch(curl, {host.Base() + "/notes.md", host.Base() + "/missing?q=%22"});
    Fetch(curl, {"-I", host.Base() + "/notes.md"});
    // The log is read only after the server has stopped, so that no line is still to come.
    ASSERT_TRUE(host.Process().Stop(SIGTERM, seconds(10)));
    const std::string log = host.ErrorText();
    const std::string when = R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\])";
    // The three lines must follow each other directly. "# notes\n" is 8 bytes, the HEAD answer
    // logs "-" for its length, and the query keeps its %22 undecoded. The error page's size is
    // left open.
    const std::regex lines("127\\.0\\.0\\.1 - - " + when +
                           " \"GET /notes\\.md HTTP/1\\.1\" 200 8 \\d+\\.\\d{6}\n"
                           "127\\.0\\.0\\.1 - - " +
                           when +
                           " \"GET /missing\\?q=%22 HTTP/1\\.1\" 404 \\d+ \\d+\\.\\d{6}\n"
                           "127\\.0\\.0\\.1 - - " +
                           when + " \"HEAD /notes\\.md HTTP/1\\.1\" 200 - \\d+\\.\\d{6}\n");
    EXPECT_EQ(std::regex_search(log, lines), !quiet) << log;
    // The search above would also accept extra lines around the three, and a quiet host could log
    // in another form; the count rules out both.
    EXPECT_EQ(CountOf(log, " HTTP/1.1\" "), quiet ? 0u : 3u) << log;
  }
}

}  // namespace
}  // namespace netlace::peers
