#include "file_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "request_path.hpp"

namespace netlace::tools {
namespace {

bool RealPath(const std::string& name, std::string& real_path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(name.c_str(), nullptr), &std::free);
  if (!resolved) return false;
  real_path = resolved.get();
  return true;
}

}  // namespace

FileRoot::FileRoot(const std::string& directory) {
  struct stat info {};
  if (!RealPath(directory, root_) || stat(root_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw std::runtime_error("not a directory: " + directory);
  }
  root_fd_ = open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) throw std::runtime_error("cannot open the directory: " + directory);
}

FileRoot::~FileRoot() {
  close(root_fd_);
}

FileRoot::Opened FileRoot::Open(const std::string& path) const {
  Opened opened;
  if (!Inside(path) || path.size() <= root_.size()) return opened;
  // The real path that Resolve() found has no link in it and no "..": each of its names is
  // opened in the directory before it with O_NOFOLLOW, so that a name turned into a link
  // since then fails instead of leading anywhere. A path of another kind is refused.
  std::string_view rest(path);
  rest.remove_prefix(root_ == "/" ? 1 : root_.size() + 1);
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find('/', start), rest.size());
    const std::string_view name = rest.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return opened;
    start = end + 1;
  }
  int directory = root_fd_;
  const auto step_done = [&directory, this](int next) {
    if (directory != root_fd_) close(directory);
    directory = next;
  };
  for (std::size_t slash = rest.find('/'); slash != std::string_view::npos;
       slash = rest.find('/')) {
    const std::string name(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    const int next = openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      opened.forbidden = errno == EACCES;
      step_done(-1);
      return opened;
    }
    step_done(next);
  }
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, and the whole server with
  // it. It changes nothing for the reads of a regular file.
  const int fd = openat(directory, std::string(rest).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  opened.forbidden = fd < 0 && errno == EACCES;
  step_done(-1);
  if (fd < 0) return opened;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return opened;
  }
  opened.file.emplace(fd, info);
  return opened;
}

bool FileRoot::Inside(const std::string& real_path) const {
  if (root_ == "/") return true;
  return real_path.compare(0, root_.size(), root_) == 0 &&
         (real_path.size() == root_.size() || real_path[root_.size()] == '/');
}

bool FileRoot::RealInside(const std::string& name, std::string& real_path) const {
  return RealPath(name, real_path) && Inside(real_path);
}

FileRoot::Lookup FileRoot::Resolve(std::string_view target) const {
  const auto path = RequestPath(target);
  if (!path) return {Outcome::kBadRequest, {}};
  const auto decoded = PercentDecode(*path);
  if (!decoded) return {Outcome::kBadRequest, {}};
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) {
    return {Outcome::kBadRequest, {}};
  }

  // The name is built from the segments alone, so nothing of the URL but plain names ever
  // reaches the file system; the real-path check below then catches links that lead out.
  std::string name = root_;
  std::size_t start = 0;
  while (start <= decoded->size()) {
    std::size_t end = decoded->find('/', start);
    if (end == std::string::npos) end = decoded->size();
    const std::string_view segment(decoded->data() + start, end - start);
    if (segment == "..") return {Outcome::kBadRequest, {}};
    if (!segment.empty() && segment != ".") {
      if (name.back() != '/') name.push_back('/');
      name += segment;
    }
    start = end + 1;
  }

  std::string real;
  struct stat info {};
  if (!RealInside(name, real) || stat(real.c_str(), &info) != 0) return {Outcome::kNotFound, {}};
  // "/name/" names a directory, as it would to the file system.
  const bool directory_only = decoded->back() == '/';
  if (directory_only && !S_ISDIR(info.st_mode)) return {Outcome::kNotFound, {}};
  if (S_ISDIR(info.st_mode)) {
    if (!directory_only) return {Outcome::kAddSlash, {}};
    std::string index;
    if (RealInside(real + "/index.html", index) && stat(index.c_str(), &info) == 0 &&
        S_ISREG(info.st_mode)) {
      return {Outcome::kFile, index};
    }
    return {Outcome::kDirectory, real};
  }
  if (!S_ISREG(info.st_mode)) return {Outcome::kNotFound, {}};
  return {Outcome::kFile, real};
}

std::pair<std::vector<FileRoot::Entry>, bool> FileRoot::List(const std::string& directory) const {
  std::vector<Entry> entries;
  bool more = false;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    std::string real;
    struct stat info {};
    if (!RealInside(it->path().string(), real) || stat(real.c_str(), &info) != 0) continue;
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;
    if (entries.size() == kMostListed) {
      more = true;
      break;
    }
    entries.push_back({it->path().filename().string(), S_ISDIR(info.st_mode),
                       S_ISREG(info.st_mode) ? static_cast<std::uintmax_t>(info.st_size) : 0});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return {std::move(entries), more};
}

}  // namespace netlace::tools
