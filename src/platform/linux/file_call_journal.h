// A record of the file calls that a piece of work makes, and their replay.
//
// Work whose file calls may wait for good runs in a helper process
// (bounded_file_work.cpp) with the file entries of the syscalls table
// recording: each call, its result, its errno and what it wrote. When the
// helper is given up on, the tool runs the same work itself with the
// entries replaying that record: the calls the helper finished give what
// they gave, and the one that stalled, with every call after it, fails
// with ETIMEDOUT without reaching the system. The work decides everything
// else as it would have, so the tool reports exactly what the work reports
// when its call times out, through the work's own error texts.
//
// The work must take the same way given the same answers: it reads the
// system only through the recorded entries.
//
// What calls wrote is kept up to kKeptOutputBytes in all, so that a huge
// account file is not held in memory a second time; the call that goes
// past it is recorded as not kept and ends the record, and a replay takes
// it as the call that stalled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/syscalls.h"

namespace fshelper::sys {

enum class FileCall : std::uint8_t {
  kOpen,
  kRead,
  kClose,
  kOpenAt,
  kMkdirAt,
  kFstatAt,
  kReadlinkAt,
  kFchownAt
};

inline constexpr std::size_t kKeptOutputBytes = std::size_t{1} << 20;

// The most handles a recording leaves open (FileCallJournal::record).
inline constexpr int kMostLeftOpen = 64;

// Small, since every page the record first touches costs a fault.
struct RecordedCall {
  long result;
  int error;
  // How many bytes the call wrote for its caller (the bytes read, the
  // status, the link's text); they follow those of the calls before it in
  // the journal's output.
  std::uint32_t outputBytes;
  FileCall call;
  // False when what the call wrote was past kKeptOutputBytes.
  bool kept;
};

class FileCallJournal {
 public:
  FileCallJournal() = default;
  FileCallJournal(const FileCallJournal&) = delete;
  FileCallJournal& operator=(const FileCallJournal&) = delete;
  ~FileCallJournal() { stop(); }

  // While recording or replaying, the table's file entries are this
  // journal's; stop puts back the entries that were there before.
  //
  // A recording in a helper may leave handles that the work opened with
  // O_PATH, numbered below leaveOpenBelow (and below kMostLeftOpen), open
  // where the work closes them, recording the close as done: the helper
  // closes them all with one call when the work is done, where the walk of
  // a deep path closes one per element, each a system call. Such a handle
  // only names a place, so nothing can tell that it stays open a moment
  // longer; any other handle (a file being read, which might be a FIFO with
  // a writer waiting for the close) is closed as the work asks.
  void record(int leaveOpenBelow = 0);
  void replay();
  void stop();

  // The calls finished so far. The count is published after the entry is
  // whole, so that the tool may read the record of a helper it gave up on.
  std::size_t finished() const;

 private:
  friend struct JournalEntries;

  std::vector<RecordedCall> calls_;
  std::string output_;
  std::size_t finished_ = 0;
  std::size_t replayed_ = 0;
  std::size_t replayedOutput_ = 0;
  int leaveOpenBelow_ = 0;
  // Bit n: descriptor n is an O_PATH handle left open at its close.
  std::uint64_t leftOpen_ = 0;
  // Whether a call went past kKeptOutputBytes, which ended the record.
  bool full_ = false;
  bool active_ = false;
  Syscalls saved_{};
};

}  // namespace fshelper::sys
