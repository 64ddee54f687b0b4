#include "platform/linux/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/byte_buffer.h"
#include "platform/files.h"
#include "platform/linux/errno_translation.h"
#include "platform/linux/mountinfo.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace {

constexpr const char* kMountInfoPath = "/proc/self/mountinfo";

// Room for a usual table (some 40 mounts) at first, within a page. A larger
// first block costs more than its own pages: the heap's bookkeeping lands
// past its end, and every later allocation with it, each new page a fault.
// A large table grows by doubling.
constexpr std::size_t kInitialRoom = 4000;

// Far beyond any real table (some five million mounts): a file that keeps
// growing must not eat all memory.
constexpr std::size_t kMaximumSize = std::size_t{1} << 30;

// The whole file in one buffer. procfs files report no size, so the buffer
// grows until a read finds the end; the kernel renders the text as it is
// read and keeps its place between reads, so the lines stay whole.
Result<ByteBuffer> readWholeFile(const char* path) {
  const int fd = syscalls.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return fail(sysErrorFromErrno(errno));
  const FileHandle file(fd);
  ByteBuffer text;
  std::size_t room = kInitialRoom;
  while (true) {
    if (text.room().empty()) {
      if (text.size() >= kMaximumSize) return fail(sysErrorFromErrno(EFBIG));
      if (!text.reserveRoom(room)) return fail(sysErrorFromErrno(ENOMEM));
      room = text.capacity();
    }
    const std::span<char> free = text.room();
    const ssize_t count = syscalls.read(file.native(), free.data(), free.size());
    if (count < 0) return fail(sysErrorFromErrno(errno));
    if (count == 0) break;
    text.grow(static_cast<std::size_t>(count));
  }
  return text;
}

}  // namespace

Result<MountTable> readMountTable() {
  Result<ByteBuffer> text = readWholeFile(kMountInfoPath);
  if (!text) return fail(text.error());
  std::vector<MountRecord> records = parseMountInfo(text->bytes());
  return MountTable(std::move(*text), std::move(records));
}

}  // namespace fshelper::sys
