// A temporary directory for one test, removed with everything in it.
#pragma once

#include <string>

namespace fshelper::e2e {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes content to a new file at path; false when that fails.
bool writeFile(const std::string& path, const std::string& content);

}  // namespace fshelper::e2e
