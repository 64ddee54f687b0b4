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
// instant) has its requests asked again: a kill is not a stall. Once one request has
// been given up, every request still unanswered a while after that one
// began is given up too, so that a run ends in bounded time however many
// mounts stall. What each request answered does not depend on how many
// helpers there were.
//
// A helper makes raw system calls only, and reads the clock through the
// vDSO, which touches errno only where the clock cannot be read at all (the
// request then fails). It reads its request's path where the caller keeps
// it, and writes only its answers, its Activity, and the set's counts of
// requests taken and of helpers that have run out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "errors/error.h"
#include "platform/linux/helper_process.h"
#include "platform/linux/known_stalls.h"

namespace fshelper::sys {

struct StatsLimits {
  // A request unanswered this long is given up.
  Nanoseconds perRequest;
  // Once one request has been given up, every request still unanswered
  // this long after that one began is given up as well.
  Nanoseconds afterFirstStall;
};

// Where a request stands. Who may change it, and to what:
//
//   kWaiting   the start; the tool sets it again for a request whose holder
//              ended without answering (killed from outside): a kill is
//              not a stall. Any worker may take it; the tool may give it up.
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
  // The errno of a failed request.
  int error = 0;
  std::uint64_t fragmentSize = 0;
  std::uint64_t totalBlocks = 0;
  std::uint64_t availableBlocks = 0;

  StatsState state() const;
  // For a request that must not be asked (its file system is known to be
  // stalled); only before the set is asked.
  void giveUpBeforehand() {
    word.store(static_cast<std::uint32_t>(StatsState::kGivenUp), std::memory_order_relaxed);
  }
};

struct StatsRequest {
  // Stays where it is until the set has been asked.
  std::string_view path;
  // What the request may wait on (known_stalls.h): the helper names itself
  // after it before it asks, so that a stall it is left in is known to
  // later runs.
  WaitTarget waitsOn;
  StatsAnswer answer;
};

// The pool's policy: sets at least this large start with one helper per
// processor and are taken a run of requests at a time; a request in hand
// this long counts as slow; at most this many
// helpers at once, and this many in all (those given up included, which
// may stay until their file system answers).
inline constexpr std::size_t kSpreadFrom = 256;
// From a set that large, a helper takes this many requests at a time.
inline constexpr std::uint32_t kRequestsTakenAtOnce = 16;
inline constexpr Nanoseconds kSlowAfter = 10 * kMillisecond;
inline constexpr int kMaxLiveHelpers = 32;
inline constexpr int kMaxHelpersPerSet = 128;

// A set of requests in permanent memory: the caller fills in the paths,
// then asks the set once.
class StatsSet {
 public:
  // Null when there is no memory for the set.
  static StatsSet* create(std::size_t count);

  std::size_t size() const { return count_; }
  StatsRequest& operator[](std::size_t index) { return requests_[index]; }
  const StatsRequest& operator[](std::size_t index) const { return requests_[index]; }

  // What the tool does before it makes requests itself, because no helper
  // can be made: it may give up requests known to stall (giveUpBeforehand).
  using BeforeAskingHere = void (*)(StatsSet& set);

  // Asks every request still waiting (one given up beforehand is not
  // asked) and returns once each is answered, has failed or was given up.
  // A path holding a NUL byte fails with EINVAL and one too long for the
  // system with ENAMETOOLONG, without a request. When no helper can be
  // made at all, the requests are made here, unbounded, after
  // beforeAskingHere (when given) has had its say. The error is that of a
  // clock the system will not read, at any time in the run.
  [[nodiscard]] Result<void> ask(StatsLimits limits, BeforeAskingHere beforeAskingHere = nullptr);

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

}  // namespace fshelper::sys
