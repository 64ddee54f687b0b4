#include "platform/linux/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/byte_buffer.h"
#include "platform/file_systems.h"
#include "platform/files.h"
#include "platform/linux/errno_translation.h"
#include "platform/linux/mountinfo.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace {

constexpr const char* kMountInfoPath = "/proc/self/mountinfo";

// Room for a usual table (some 40 mounts) at first, within a page. A larger
// first block costs more than its own pages: the heap's bookkeeping lands
// past its end, and every later allocation with it, each new page a fault
// (three more for a table of 21 mounts). A large table grows by doubling.
constexpr std::size_t kInitialRoom = 4000;

// Far beyond any real table (some five million mounts): a file that keeps
// growing must not eat all memory.
constexpr std::size_t kMaximumSize = std::size_t{1} << 30;

// A read asks for at most this much, so that the records of a large
// table's first lines reach the listener while the kernel still writes out
// the rest. (procfs hands the table over about a page a read anyway.)
constexpr std::size_t kLargestRead = std::size_t{64} * 1024;

// The text in parts that never move, as records point into them: a part
// that is full is kept, and the line it ends in the middle of is carried
// over to the next, which is twice as large (at least twice that line).
// procfs files report no size, so parts are added until a read finds the
// end; the kernel renders the text as it is read and keeps its place
// between reads, so the lines come whole, if in pieces.
class TableReader {
 public:
  TableReader(int fd, RecordsListener listener) : fd_(fd), listener_(listener) {}

  Result<MountTable> read() {
    while (true) {
      if (part_.room().empty()) {
        if (const int error = nextPart(); error != 0) return fail(sysErrorFromErrno(error));
      }
      const std::span<char> free = part_.room();
      const ssize_t count = syscalls.read(fd_, free.data(), std::min(free.size(), kLargestRead));
      if (count < 0) return fail(sysErrorFromErrno(errno));
      if (count == 0) break;
      part_.grow(static_cast<std::size_t>(count));
      read_ += static_cast<std::size_t>(count);
      const std::span<char> text = part_.bytes();
      const std::size_t lastNewline = std::string_view(text.data(), text.size()).rfind('\n');
      if (lastNewline != std::string_view::npos && lastNewline >= parsed_) parseUpTo(lastNewline + 1);
    }
    // The last line needs no newline.
    parseUpTo(part_.size());
    parts_.push_back(std::move(part_));
    return MountTable(std::move(parts_), std::move(records_));
  }

 private:
  // Parses the part's text from where the last parse ended up to end.
  void parseUpTo(std::size_t end) {
    if (end == parsed_) return;
    const std::size_t first = records_.size();
    parseMountInfo(part_.bytes().subspan(parsed_, end - parsed_), records_);
    parsed_ = end;
    if (records_.size() > first) {
      listener_.onRecords(listener_.context, std::span<const MountRecord>(records_).subspan(first));
    }
  }

  // Makes room for more text; 0, or the error number.
  int nextPart() {
    if (read_ >= kMaximumSize) return EFBIG;
    if (part_.capacity() == 0) return part_.reserveRoom(kInitialRoom) ? 0 : ENOMEM;
    const std::span<char> unparsed = part_.bytes().subspan(parsed_);
    ByteBuffer next;
    if (!next.reserveRoom(std::max(2 * part_.capacity(), 2 * unparsed.size()))) return ENOMEM;
    std::copy(unparsed.begin(), unparsed.end(), next.room().begin());
    next.grow(unparsed.size());
    parts_.push_back(std::move(part_));
    part_ = std::move(next);
    parsed_ = 0;
    return 0;
  }

  int fd_;
  RecordsListener listener_;
  std::vector<ByteBuffer> parts_;
  ByteBuffer part_;
  // The bytes of part_ parsed so far: whole lines.
  std::size_t parsed_ = 0;
  std::size_t read_ = 0;
  std::vector<MountRecord> records_;
};

}  // namespace

Result<MountTable> readMountTable(RecordsListener listener) {
  const int fd = syscalls.open(kMountInfoPath, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return fail(sysErrorFromErrno(errno));
  const FileHandle file(fd);
  return TableReader(file.native(), listener).read();
}

}  // namespace fshelper::sys
