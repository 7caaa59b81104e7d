// The command-line host's directory of served files, and the mapping of URLs into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_body.hpp"

namespace netlace::tools {

/// A directory whose files `serve --root` answers. Resolve() maps a request target to a
/// regular file inside it and nowhere else: a URL cannot name a parent directory, and a
/// symbolic link that leads out of the directory is treated as missing. Open() then opens
/// what Resolve() found without following any link, from a descriptor of the root.
class FileRoot {
 public:
  /// What a request target resolves to.
  enum class Outcome {
    kFile,        ///< a regular file inside the root; Lookup::path names it
    kDirectory,   ///< a directory named with its trailing slash that has no index.html
    kAddSlash,    ///< a directory named without its trailing slash: the URL with one is right
    kNotFound,    ///< nothing there, or something that may not be served
    kBadRequest,  ///< a target that no file name can come from ("..", NUL, bad escapes)
  };

  /// The result of Resolve().
  struct Lookup {
    Outcome outcome;   ///< the kind of answer
    std::string path;  ///< the real path of the file (kFile) or directory (kDirectory)
  };

  /// One entry of a directory listing.
  struct Entry {
    std::string name;         ///< the name in the directory, as the file system has it
    bool directory = false;   ///< a directory (else a regular file)
    std::uintmax_t size = 0;  ///< the size of a file in bytes
  };

  /// At most this many entries are listed, so a huge directory gives a bounded page.
  static constexpr std::size_t kMostListed = 10000;

  /// What Open() gives: the file, or why there is none.
  struct Opened {
    std::optional<FileBody> file;  ///< the open regular file
    bool forbidden = false;        ///< without a file: the system refused access (else missing)
  };

  /// Takes DIR as the root; throws std::runtime_error when it is not a readable directory.
  explicit FileRoot(const std::string& directory);
  ~FileRoot();
  FileRoot(const FileRoot&) = delete;
  FileRoot& operator=(const FileRoot&) = delete;

  /// Maps a request target (as the request line carries it) to a file under the root: the
  /// query and fragment are dropped, percent-escapes decoded once (other bytes, such as raw
  /// UTF-8, are taken as they are), "." and empty segments skipped; a ".." segment, a NUL
  /// byte or a backslash is a bad request. A directory named with a trailing slash answers
  /// with its index.html when it has one; named without, it is kAddSlash, so that relative
  /// links in its page resolve inside it.
  Lookup Resolve(std::string_view target) const;

  /// Opens a file that Resolve() gave (kFile), one name at a time from the root's
  /// descriptor and without following a link at any step, so that a name changed in between
  /// (into a link that leads out, say) is not followed. Whatever the name is now, opening it
  /// never waits (a FIFO or a device is opened without blocking), and only a regular file is
  /// kept: anything else counts as missing.
  Opened Open(const std::string& path) const;

  /// The entries of a directory inside the root (a path that Resolve() gave) that may be
  /// served: regular files and directories, and links to them that stay inside the root;
  /// sorted by name, at most kMostListed, and the second value tells whether more were left
  /// out.
  std::pair<std::vector<Entry>, bool> List(const std::string& directory) const;

  /// The real, absolute path of the root.
  const std::string& Directory() const noexcept { return root_; }

 private:
  /// True when a real path lies inside the root (or is the root).
  bool Inside(const std::string& real_path) const;
  /// The real path of a name, when it exists and stays inside the root.
  bool RealInside(const std::string& name, std::string& real_path) const;

  std::string root_;
  int root_fd_ = -1;
};

}  // namespace netlace::tools
