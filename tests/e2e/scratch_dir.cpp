/*
 * Gives a test a uniquely named directory under the system's temporary one, removed with its
 * object, and writes whole files.
 */
#include "scratch_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fshelper::e2e {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fshelper-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // Without its owner's rights on the directory, a plain user's remove_all could not empty it.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary);
  file << content;
  return static_cast<bool>(file);
}

}  // namespace fshelper::e2e
