// File-system statistics requests, each bounded in time, made by a pool of
// helper processes (helper_process.h).
//
// The pool: each helper takes the next request nobody has taken (from a
// large set, the next run of them), answers it, and takes the next, until
// none is left; then it wakes the tool. The pool starts with one helper,
// or one per processor for a large set. Whenever requests wait while every
// helper at work has been on its request for a while (a slow network
// mount), as many again join, so that slow requests are asked at once
// rather than one after the other. A helper whose request runs out of time
// is killed and left, and its request given up; a fresh helper takes its
// place. A helper that ends without answering (killed from outside, at any
// instant) has its requests asked again: a kill is not a stall. Every
// request still unanswered at the run's deadline is given up, so that a
// run ends in bounded time however many requests stall or are slow. What
// each request answered does not depend on how many helpers there were.
//
// Where no helper can be made (a process limit, no memory for one), the
// tool makes no request that a server may hold: it asks itself only those
// that the caller marked as answered by the kernel alone
// (local_file_systems.h), and only while no helper is at hand to take
// them; each other request is left to a helper should one be at work, and
// fails with the system's reason for refusing the helper should none be.
//
// A helper makes raw system calls only, and reads the clock through the
// vDSO, which touches errno only where the clock cannot be read at all (the
// request then fails). It reads its request's path where the caller keeps
// it, and writes only its answers, its Activity, and the set's counts of
// requests taken and of helpers that have run out.
#pragma once

#include <sys/statfs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "errors/error.h"
#include "platform/linux/helper_process.h"
#include "platform/linux/known_stalls.h"

namespace fshelper::sys {

struct StatsLimits {
  // A request unanswered this long is given up.
  Nanoseconds perRequest;
  // Every request unanswered at this time, on the monotonic clock, is given
  // up: the run's deadline (run_deadline.h).
  Nanoseconds deadline;
};

// Where a request stands. Who may change it, and to what:
//
//   kWaiting   the start; the tool sets it again for a request whose holder
//              ended without answering (killed from outside): a kill is
//              not a stall. Any worker may take it (the tool, too, as a
//              worker of its own); the tool may give it up.
//   kTaken     held by one worker, whose number is in the same word, so
//              that the request of a worker killed at any instant, even
//              before it recorded what it took, is found and asked again.
//              Only its holder may answer it (kAnswered or kFailed); only
//              the tool may give it up or put it back to kWaiting.
//   kAnswered, kFailed, kGivenUp   final; nobody changes them.
//
// Every change is one compare-and-swap from the state it expects, so the
// one who loses a race knows it: a worker whose request was given up keeps
// its answer to itself, and the tool kills a worker only when its swap to
// kGivenUp succeeded (a worker that answered at its limit and took the
// next request is left to go on).
enum class StatsState : std::uint32_t { kWaiting, kTaken, kAnswered, kFailed, kGivenUp };

struct StatsAnswer {
  // The state in the low bits, the holder of a taken request above them.
  std::atomic<std::uint32_t> word{0};
  // The errno of a failed request; for one that no helper could be made
  // to ask, the system's reason for refusing the helper.
  int error = 0;
  std::uint64_t fragmentSize = 0;
  std::uint64_t totalBlocks = 0;
  std::uint64_t availableBlocks = 0;

  StatsState state() const;
  // For a request that must not be asked (its file system is known to be
  // stalled); one a worker has taken already is left to it.
  void giveUpBeforehand() {
    std::uint32_t waiting = static_cast<std::uint32_t>(StatsState::kWaiting);
    word.compare_exchange_strong(waiting, static_cast<std::uint32_t>(StatsState::kGivenUp),
                                 std::memory_order_acq_rel);
  }
};

struct StatsRequest {
  // Stays where it is until the set has been asked.
  std::string_view path;
  // What the request may wait on (known_stalls.h): the helper names itself
  // after it before it asks, so that a stall it is left in is known to
  // later runs.
  WaitTarget waitsOn;
  // The tool may ask it itself where no helper can be made: a mount point
  // that no server answers for (local_file_systems.h), asked by a walk
  // that follows no symbolic link. Read by the tool alone.
  bool askableInTool = false;
  StatsAnswer answer;
};

// The pool's policy: sets at least this large start with one helper per
// processor and are taken a run of requests at a time; a request in hand
// this long counts as slow; at most this many helpers at once (a hundred
// mounts that each answer just inside their limit are asked all at once,
// and answered within it), and this many in all (those given up included,
// which may stay until their file system answers; and those killed from
// outside, which a filter may do to every one).
inline constexpr std::size_t kSpreadFrom = 256;
// From a set that large, a helper takes this many requests at a time.
inline constexpr std::uint32_t kRequestsTakenAtOnce = 16;
inline constexpr Nanoseconds kSlowAfter = 10 * kMillisecond;
inline constexpr int kMaxLiveHelpers = 128;
inline constexpr int kMaxHelpersPerSet = 256;
// How long after a helper is given up its place may still come free, where
// no other can be made: one whose request waits killably (a network file
// system's, or one a FUSE server has not read) ends with the kill, and is
// reaped at the next start.
inline constexpr Nanoseconds kEndingAfterKill = 50 * kMillisecond;

// A set of requests in permanent memory: the caller fills in the paths,
// then asks the set once.
class StatsSet {
 public:
  // Null when there is no memory for the set.
  static StatsSet* create(std::size_t count);

  std::size_t size() const { return count_; }
  StatsRequest& operator[](std::size_t index) { return requests_[index]; }
  const StatsRequest& operator[](std::size_t index) const { return requests_[index]; }

  // What the tool does once, the first time a helper is refused, before it
  // decides what becomes of the requests no helper takes: it may give up
  // requests known to stall (giveUpBeforehand) and mark those it may ask
  // itself (askableInTool). Only the tool reads or writes what it changes.
  using BeforeAskingHere = std::function<void(StatsSet& set)>;

  // Asks every request still waiting (one given up beforehand is not
  // asked) and returns once each is answered, has failed or was given up.
  // A path holding a NUL byte fails with EINVAL and one too long for the
  // system with ENAMETOOLONG, without a request. The error is that of a
  // clock the system will not read, at any time in the run.
  [[nodiscard]] Result<void> ask(StatsLimits limits, const BeforeAskingHere& beforeAskingHere = nullptr);

 private:
  friend class StatsPool;
  StatsSet(StatsRequest* requests, std::size_t count) : requests_(requests), count_(count) {}

  StatsRequest* requests_;
  std::size_t count_;
  // The next request nobody has taken.
  std::atomic<std::uint32_t> next_{0};
  // How many helpers have run out of requests; each wakes the tool.
  std::atomic<std::uint32_t> idle_{0};
};

// How many helpers a set of requests starts with.
int initialHelpers(std::size_t requests, int processors);

// The statistics at a mount point, asked by the tool itself: the path is
// walked from the root a name at a time, and a symbolic link on it, which
// might lead anywhere, fails the request (ELOOP), as does a name that is
// empty, "." or ".." (EINVAL): the walk passes through no mount but those
// at its names. The errno of a failure, or 0. Takes two descriptors at
// most.
int statsInTool(std::string_view mountPoint, struct statfs& stats);

}  // namespace fshelper::sys
