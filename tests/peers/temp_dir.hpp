// Real-peer test support: a scratch directory that a test removes when it ends.
#pragma once

#include <string>

namespace netlace::peers {

/// A fresh directory under the system's temporary directory, removed with everything in it
/// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The directory's absolute path.
  const std::string& Path() const noexcept { return path_; }
  /// The path of a name inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace netlace::peers
