#include "platform/linux/file_call_journal.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace fshelper::sys {

namespace {

// The journal that the table's file entries use; the entries are plain
// functions, so they find it here.
FileCallJournal* active = nullptr;

}  // namespace

struct JournalEntries {
  // Room for the calls of a usual run (a/b/c makes some 20), taken at once
  // rather than by doubling. Not more: a larger block pushes the heap's
  // later allocations onto pages of their own, each a fault (three more for
  // a/b/c with room for 128).
  static constexpr std::size_t kUsualCalls = 32;

  static FileCallJournal& journal() { return *active; }

  // Appends a finished call and what it wrote; errno is left as the call
  // left it.
  static long note(FileCall call, long result, const void* output = nullptr, long outputBytes = 0) {
    const int error = errno;
    FileCallJournal& j = journal();
    // Past the bound, one call recorded as not kept ends the record: a
    // replay goes no further anyway.
    if (j.full_) return result;
    const std::size_t bytes = outputBytes > 0 ? static_cast<std::size_t>(outputBytes) : 0;
    const bool kept = j.output_.size() + bytes <= kKeptOutputBytes;
    if (j.calls_.empty()) j.calls_.reserve(kUsualCalls);
    j.calls_.push_back({.result = result,
                        .error = result < 0 ? error : 0,
                        .outputBytes = kept ? static_cast<std::uint32_t>(bytes) : 0,
                        .call = call,
                        .kept = kept});
    if (kept) {
      j.output_.append(static_cast<const char*>(output), bytes);
    } else {
      j.full_ = true;
    }
    std::atomic_ref<std::size_t>(j.finished_).store(j.calls_.size(), std::memory_order_release);
    errno = error;
    return result;
  }

  // The record of the next call when it is of this kind; null from the
  // first call that the record does not hold, and for every call after it.
  static const RecordedCall* next(FileCall call) {
    FileCallJournal& j = journal();
    if (j.replayed_ < j.finished_ && j.calls_[j.replayed_].call == call && j.calls_[j.replayed_].kept) {
      return &j.calls_[j.replayed_++];
    }
    j.replayed_ = j.finished_ + 1;
    return nullptr;
  }

  // What a replayed call returns, with its errno.
  static long answer(const RecordedCall* recorded) {
    if (recorded == nullptr) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (recorded->result < 0) errno = recorded->error;
    return recorded->result;
  }

  // Copies what the call wrote to buffer and passes over it in the output.
  static void copyOutput(const RecordedCall* recorded, void* buffer, std::size_t size) {
    if (recorded == nullptr) return;
    FileCallJournal& j = journal();
    std::memcpy(buffer, j.output_.data() + j.replayedOutput_,
                std::min(size, std::size_t{recorded->outputBytes}));
    j.replayedOutput_ += recorded->outputBytes;
  }

  static Syscalls& saved() { return journal().saved_; }

  // Whether fd is an O_PATH handle whose close is left to the end of the work.
  static bool leftOpen(int fd) {
    return fd >= 0 && fd < kMostLeftOpen && (journal().leftOpen_ >> fd & 1) != 0;
  }

  static void install(Syscalls& table, bool recording) {
    if (recording) {
      table.open = [](const char* path, int flags, mode_t mode) {
        return static_cast<int>(note(FileCall::kOpen, saved().open(path, flags, mode)));
      };
      table.read = [](int fd, void* buffer, size_t count) -> ssize_t {
        const ssize_t got = saved().read(fd, buffer, count);
        return note(FileCall::kRead, got, buffer, got);
      };
      table.close = [](int fd) {
        if (leftOpen(fd)) {
          journal().leftOpen_ &= ~(std::uint64_t{1} << fd);
          return static_cast<int>(note(FileCall::kClose, 0));
        }
        return static_cast<int>(note(FileCall::kClose, saved().close(fd)));
      };
      table.openat = [](int dirFd, const char* name, int flags, mode_t mode) {
        const int fd = saved().openat(dirFd, name, flags, mode);
        FileCallJournal& j = journal();
        if ((flags & O_PATH) != 0 && fd >= 0 && fd < j.leaveOpenBelow_) j.leftOpen_ |= std::uint64_t{1} << fd;
        return static_cast<int>(note(FileCall::kOpenAt, fd));
      };
      table.mkdirat = [](int dirFd, const char* name, mode_t mode) {
        return static_cast<int>(note(FileCall::kMkdirAt, saved().mkdirat(dirFd, name, mode)));
      };
      table.fstatat = [](int fd, const char* name, struct stat* status, int flags) {
        const int rc = saved().fstatat(fd, name, status, flags);
        return static_cast<int>(note(FileCall::kFstatAt, rc, status, rc == 0 ? sizeof *status : 0));
      };
      table.readlinkat = [](int fd, const char* name, char* buffer, size_t size) -> ssize_t {
        const ssize_t length = saved().readlinkat(fd, name, buffer, size);
        return note(FileCall::kReadlinkAt, length, buffer, length);
      };
      table.fchownat = [](int dirFd, const char* path, uid_t owner, gid_t group, int flags) {
        return static_cast<int>(
            note(FileCall::kFchownAt, saved().fchownat(dirFd, path, owner, group, flags)));
      };
      return;
    }
    table.open = [](const char*, int, mode_t) { return static_cast<int>(answer(next(FileCall::kOpen))); };
    table.read = [](int, void* buffer, size_t count) -> ssize_t {
      const RecordedCall* recorded = next(FileCall::kRead);
      copyOutput(recorded, buffer, count);
      return answer(recorded);
    };
    table.close = [](int) { return static_cast<int>(answer(next(FileCall::kClose))); };
    table.openat = [](int, const char*, int, mode_t) {
      return static_cast<int>(answer(next(FileCall::kOpenAt)));
    };
    table.mkdirat = [](int, const char*, mode_t) {
      return static_cast<int>(answer(next(FileCall::kMkdirAt)));
    };
    table.fstatat = [](int, const char*, struct stat* status, int) {
      const RecordedCall* recorded = next(FileCall::kFstatAt);
      copyOutput(recorded, status, sizeof *status);
      return static_cast<int>(answer(recorded));
    };
    table.readlinkat = [](int, const char*, char* buffer, size_t size) -> ssize_t {
      const RecordedCall* recorded = next(FileCall::kReadlinkAt);
      copyOutput(recorded, buffer, size);
      return answer(recorded);
    };
    table.fchownat = [](int, const char*, uid_t, gid_t, int) {
      return static_cast<int>(answer(next(FileCall::kFchownAt)));
    };
  }

  static void restore(Syscalls& table, const Syscalls& from) {
    table.open = from.open;
    table.read = from.read;
    table.close = from.close;
    table.openat = from.openat;
    table.mkdirat = from.mkdirat;
    table.fstatat = from.fstatat;
    table.readlinkat = from.readlinkat;
    table.fchownat = from.fchownat;
  }
};

void FileCallJournal::record(int leaveOpenBelow) {
  stop();
  leaveOpenBelow_ = std::min(leaveOpenBelow, kMostLeftOpen);
  leftOpen_ = 0;
  saved_ = syscalls;
  active = this;
  active_ = true;
  JournalEntries::install(syscalls, true);
}

void FileCallJournal::replay() {
  stop();
  saved_ = syscalls;
  active = this;
  active_ = true;
  replayed_ = 0;
  replayedOutput_ = 0;
  JournalEntries::install(syscalls, false);
}

void FileCallJournal::stop() {
  if (!active_) return;
  JournalEntries::restore(syscalls, saved_);
  active = nullptr;
  active_ = false;
}

std::size_t FileCallJournal::finished() const {
  return std::atomic_ref<std::size_t>(const_cast<std::size_t&>(finished_)).load(std::memory_order_acquire);
}

}  // namespace fshelper::sys
