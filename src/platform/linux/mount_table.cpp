// The Linux backend of the mount table: the calling process's view of it,
// read from procfs in one go and parsed afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/linux/errno_translation.h"
#include "platform/linux/mountinfo.h"
#include "platform/linux/syscalls.h"
#include "platform/mounts.h"

namespace fshelper::sys {

namespace {

constexpr const char* kMountInfoPath = "/proc/self/mountinfo";

// Room for a few hundred mounts; larger tables double it as needed.
constexpr std::size_t kInitialBufferSize = std::size_t{32} * 1024;

// Far beyond any real table (some five million mounts): a file that keeps
// growing must not eat all memory.
constexpr std::size_t kMaximumSize = std::size_t{1} << 30;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { syscalls.close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole file in one buffer. procfs files report no size, so the buffer
// grows until a read finds the end; the kernel renders the text as it is
// read and keeps its place between reads, so the lines stay whole.
Result<std::string> readWholeFile(const char* path) {
  const int fd = syscalls.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return fail(sysErrorFromErrno(errno));
  const FileDescriptor file(fd);
  std::string text(kInitialBufferSize, '\0');
  std::size_t length = 0;
  while (true) {
    if (length == text.size()) {
      if (text.size() >= kMaximumSize) return fail(sysErrorFromErrno(EFBIG));
      text.resize(text.size() * 2);
    }
    const ssize_t count = syscalls.read(file.get(), text.data() + length, text.size() - length);
    if (count < 0) return fail(sysErrorFromErrno(errno));
    if (count == 0) break;
    length += static_cast<std::size_t>(count);
  }
  text.resize(length);
  return text;
}

}  // namespace

Result<std::vector<MountRecord>> mountTable() {
  const Result<std::string> text = readWholeFile(kMountInfoPath);
  if (!text) return fail(text.error());
  return parseMountInfo(*text);
}

}  // namespace fshelper::sys
