/*
 * Makes a uniquely named directory with mkdtemp and removes its whole tree on destruction; after a
 * failed mkdtemp the path stays empty and nothing is removed.
 */
#include "temp_dir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace netlace::peers {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "netlace-peer-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace netlace::peers
