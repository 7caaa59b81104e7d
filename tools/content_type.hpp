// The command-line host's media types of served files: the system's table, and a few of its
// own when that is missing.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>

namespace netlace::tools {

/// Media types by file extension, as a server's Content-Type gives them.
class MediaTypes {
 public:
  /// The built-in table alone: the two dozen types a small site serves.
  MediaTypes();
  /// The built-in table under one read in the form of mime.types: a type and its extensions
  /// on each line, "#" to the line's end a comment. The table read wins where both know an
  /// extension.
  explicit MediaTypes(std::istream& table);

  /// The table of the system: /etc/mime.types (Debian's media-types package) over the
  /// built-in one, read once; the built-in one alone when that file cannot be read.
  static const MediaTypes& System();

  /// The Content-Type value for a file, chosen by the extension of its name (any case), with
  /// "; charset=utf-8" after a text type; application/octet-stream when the extension is
  /// unknown or missing.
  std::string For(std::string_view file_name) const;

  /// How many extensions the table knows.
  std::size_t Size() const noexcept { return types_.size(); }

 private:
  std::unordered_map<std::string, std::string> types_;
};

/// MediaTypes::System().For(file_name).
std::string ContentTypeFor(std::string_view file_name);

}  // namespace netlace::tools
