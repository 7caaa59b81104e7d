#include "file_root.hpp"

#include <sys/stat.h>

#include <algorithm>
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
