/*
 * Finds the Content-Type of a file by looking up its extension in a hash table. The table starts
 * with the built-in pairs, and entries read from a stream are then laid over them. Extensions are
 * lower-cased both on reading a table and on lookup, so the two sides match. ContentTypeFor goes
 * through one shared table that is const once built.
 */
#include "content_type.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

#include "genlib/ascii.hpp"

namespace netlace::tools {
namespace {

// What a small site serves, for a system without /etc/mime.types.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kBuiltIn{{
    {"html", "text/html"},        {"htm", "text/html"},       {"txt", "text/plain"},
    {"css", "text/css"},          {"js", "text/javascript"},  {"mjs", "text/javascript"},
    {"json", "application/json"}, {"xml", "application/xml"}, {"svg", "image/svg+xml"},
    {"png", "image/png"},         {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},         {"webp", "image/webp"},     {"ico", "image/vnd.microsoft.icon"},
    {"wasm", "application/wasm"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
    {"gz", "application/gzip"},   {"mp4", "video/mp4"},       {"webm", "video/webm"},
    {"woff2", "font/woff2"},
}};

}  // namespace

MediaTypes::MediaTypes() {
  for (const auto& [extension, type] : kBuiltIn)
    types_.emplace(extension, type);
}

MediaTypes::MediaTypes(std::istream& table) : MediaTypes() {
  std::string line;
  while (std::getline(table, line)) {
    // With no "#", find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string type;
    std::string extension;
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    while (words >> extension) {
      genlib::LowerCaseInPlace(extension);
      // Assignment, unlike emplace, replaces a built-in type, and a later line replaces an earlier
      // one for the same extension.
      types_[extension] = type;
    }
  }
}

const MediaTypes& MediaTypes::System() {
  // A local static is initialized once, even if several threads make the first call together.
  static const MediaTypes table = [] {
    std::ifstream file("/etc/mime.types");
    return file ? MediaTypes(file) : MediaTypes();
  }();
  return table;
}

std::string MediaTypes::For(std::string_view file_name) const {
  // The directories are cut off first, so the dot in "site.d/readme" is not taken for the start of
  // an extension.
  const std::size_t slash = file_name.find_last_of('/');
  const std::string_view base =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  // A leading dot alone marks a hidden file, not an extension: ".profile" ends here, while
  // "a.tar.gz" goes on with "gz".
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string extension(base.substr(dot + 1));
  genlib::LowerCaseInPlace(extension);
  const auto found = types_.find(extension);
  if (found == types_.end()) return "application/octet-stream";
  // Text without a charset is read as US-ASCII or by guessing; the files of a site are UTF-8.
  if (found->second.rfind("text/", 0) == 0) return found->second + "; charset=utf-8";
  return found->second;
}

std::string ContentTypeFor(std::string_view file_name) {
  return MediaTypes::System().For(file_name);
}

}  // namespace netlace::tools
