// The command-line host's directory of served files, and the mapping of URLs into it.
#pragma once

#include <string>
#include <string_view>

namespace netlace::tools {

/// A directory whose files `serve --root` answers. Resolve() maps a request target to a
/// regular file inside it and nowhere else: a URL cannot name a parent directory, and a
/// symbolic link that leads out of the directory is treated as missing.
class FileRoot {
 public:
  /// What a request target resolves to.
  enum class Outcome {
    kFile,        ///< a regular file inside the root; Lookup::path names it
    kNotFound,    ///< nothing there, or something that may not be served
    kBadRequest,  ///< a target that no file name can come from ("..", NUL, bad escapes)
  };

  /// The result of Resolve().
  struct Lookup {
    Outcome outcome;   ///< the kind of answer
    std::string path;  ///< the real path of the file, for kFile only
  };

  /// Takes DIR as the root; throws std::runtime_error when it is not a readable directory.
  explicit FileRoot(const std::string& directory);

  /// Maps a request target (as the request line carries it) to a file under the root: the
  /// query and fragment are dropped, percent-escapes decoded once, "." and empty segments
  /// skipped; a ".." segment, a NUL byte or a backslash is a bad request; a directory
  /// answers with its index.html.
  Lookup Resolve(std::string_view target) const;

  /// The real, absolute path of the root.
  const std::string& Directory() const noexcept { return root_; }

 private:
  /// True when a real path lies inside the root (or is the root).
  bool Inside(const std::string& real_path) const;
  /// The real path of a name, when it exists and stays inside the root.
  bool RealInside(const std::string& name, std::string& real_path) const;

  std::string root_;
};

}  // namespace netlace::tools
