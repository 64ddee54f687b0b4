#include "platform/linux/kernel_files.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

std::expected<std::string_view, int> readKernelFile(const char* path, std::span<char> buffer) {
  const int fd = syscalls.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  const FileHandle file(fd);
  const ssize_t count = syscalls.read(fd, buffer.data(), buffer.size());
  if (count < 0) return std::unexpected(errno);
  return std::string_view(buffer.data(), static_cast<std::size_t>(count));
}

int readDirectory(int fd, const std::function<bool(std::string_view)>& each) {
  alignas(8) char entries[4096];
  for (;;) {
    const ssize_t length = syscalls.getdents64(fd, entries, sizeof entries);
    if (length < 0) return errno;
    if (length == 0) return 0;
    for (ssize_t at = 0; at < length;) {
      // Each record holds its length and its name, ended by a NUL.
      unsigned short recordLength = 0;
      std::memcpy(&recordLength, entries + at + offsetof(dirent64, d_reclen), sizeof recordLength);
      if (recordLength == 0) return EIO;
      const std::string_view name(entries + at + offsetof(dirent64, d_name));
      at += recordLength;
      if (name != "." && name != ".." && !each(name)) return 0;
    }
  }
}

int listKernelDirectory(const char* path, const std::function<void(std::string_view)>& each) {
  // The names are packed one after the other, each ended by a NUL, so that
  // a listing of thousands of processes costs one block, not one string
  // each.
  std::string names;
  {
    const int fd = syscalls.open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return errno;
    const FileHandle directory(fd);
    const int listed = readDirectory(fd, [&](std::string_view name) {
      names.append(name).push_back('\0');
      return true;
    });
    if (listed != 0) return listed;
  }
  for (std::size_t at = 0; at < names.size();) {
    const std::string_view name(names.c_str() + at);
    each(name);
    at += name.size() + 1;
  }
  return 0;
}

}  // namespace fshelper::sys
