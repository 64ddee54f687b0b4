#include "platform/linux/stats_requests.h"

#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace {

// The requests of one table. It lives in permanent memory with the
// answers, so that nothing a helper writes goes away while it may run.
struct Batch {
  std::atomic<std::uint32_t> next;
  // Whether helpers stamp each request with the time it began. Set by the
  // tool once the table has taken long enough for a stall to matter.
  std::atomic<bool> stamp;
  std::uint32_t queued;
  // The order of the requests; null for the order of the paths.
  std::uint32_t* queue;
  PathSource paths;
  StatsAnswer* answers;
};

// One helper's share: the request it has in hand and since when, and how
// many it has finished. Each share has a cache line of its own.
//
// A request's start is the helper's own reading of the clock, so that it
// is given up exactly when it has run its time, however late the tool
// looks. But a reading costs more than a quick request, and a table that
// answers at once (the usual case) needs none: helpers stamp only once the
// batch says so. Until then the tool knows of a request in hand only that
// it began between its last look without it and its first look with it,
// at most kSlowAfter apart: it gives the request up counting from the
// latter, never early, and counts it slow (which only brings more helpers)
// from the former.
struct alignas(64) Worker {
  Batch* batch;
  Helper* helper;
  // The index of the request in hand plus one; 0 before the first.
  std::atomic<std::uint32_t> current;
  std::atomic<std::uint32_t> finished;
  // kUnstamped when the helper did not read the clock.
  std::atomic<Nanoseconds> started;
  // The tool's own: the request it first saw in hand unstamped, and the
  // looks between which it began.
  std::uint32_t seen = 0;
  Nanoseconds seenAfter = 0;
  Nanoseconds seenBy = 0;
};

constexpr Nanoseconds kUnstamped = 0;

// The longest path the system takes, with its NUL, and room for the usual
// mount point.
constexpr std::size_t kPathBytes = 4096;
constexpr std::size_t kShortPathBytes = 256;

std::atomic_ref<StatsState> stateOf(StatsAnswer& answer) { return std::atomic_ref<StatsState>(answer.state); }

bool moveState(StatsAnswer& answer, StatsState from, StatsState to) {
  return stateOf(answer).compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

// The request for one path, terminated in a buffer on the stack; the
// errno of a failure, or 0.
template <std::size_t kBytes>
int requestStats(std::string_view path, struct statfs& stats) {
  // The system reads a path up to its first NUL; a path holding one would
  // silently name another object.
  if (path.find('\0') != std::string_view::npos) return EINVAL;
  if (path.size() >= kBytes) return ENAMETOOLONG;
  char terminated[kBytes];
  path.copy(terminated, path.size());
  terminated[path.size()] = '\0';
  return syscalls.statfs(terminated, &stats) == 0 ? 0 : errno;
}

// Apart, so that the room for a long path is taken from the stack only
// when one comes: every page a helper touches counts in the tool's memory.
[[gnu::noinline]] int requestLongPath(std::string_view path, struct statfs& stats) {
  return requestStats<kPathBytes>(path, stats);
}

// Takes requests until none is left. Runs in a helper, or in the tool
// itself when no helper can be made; the same code either way, and only
// requests through the syscalls table.
void takeRequests(Worker& worker) {
  Batch& batch = *worker.batch;
  // Requests are taken a run at a time from a large table, so that helpers
  // on several processors do not pass the counter and the answers' cache
  // lines back and forth for each one.
  const std::uint32_t run = batch.queued >= kSpreadFrom ? kRequestsTakenAtOnce : 1;
  for (std::uint32_t taken = 0, end = 0;; ++taken) {
    if (taken == end) {
      taken = batch.next.fetch_add(run, std::memory_order_relaxed);
      if (taken >= batch.queued) return;
      end = std::min(taken + run, batch.queued);
    }
    const std::uint32_t index = batch.queue != nullptr ? batch.queue[taken] : taken;
    StatsAnswer& answer = batch.answers[index];
    if (!moveState(answer, StatsState::kWaiting, StatsState::kClaimed)) continue;
    // Through the vDSO: once stamping, a helper reads the clock for every
    // request.
    worker.started.store(batch.stamp.load(std::memory_order_seq_cst) ? frequentMonotonicNow() : kUnstamped,
                         std::memory_order_relaxed);
    worker.current.store(index + 1, std::memory_order_release);
    const std::string_view path = batch.paths.pathAt(batch.paths.source, index);
    struct statfs stats;
    std::memset(&stats, 0, sizeof stats);
    const int error = path.size() < kShortPathBytes ? requestStats<kShortPathBytes>(path, stats)
                                                    : requestLongPath(path, stats);
    if (error == 0) {
      // Linux counts blocks in units of the fragment size, not of f_bsize.
      answer.fragmentSize = static_cast<std::uint64_t>(stats.f_frsize);
      answer.totalBlocks = static_cast<std::uint64_t>(stats.f_blocks);
      answer.availableBlocks = static_cast<std::uint64_t>(stats.f_bavail);
      moveState(answer, StatsState::kClaimed, StatsState::kAnswered);
    } else {
      answer.error = error;
      moveState(answer, StatsState::kClaimed, StatsState::kFailed);
    }
    worker.finished.fetch_add(1, std::memory_order_release);
  }
}

int serveRequests(void* argument) {
  auto& worker = *static_cast<Worker*>(argument);
  if (prepareHelper()) takeRequests(worker);
  return 0;
}

Batch* makeBatch(PathSource paths) {
  void* memory = permanentMemory(sizeof(Batch) + paths.count * sizeof(StatsAnswer));
  if (memory == nullptr) return nullptr;
  auto* batch = new (memory) Batch{};
  batch->queued = paths.count;
  batch->paths = paths;
  batch->answers = new (batch + 1) StatsAnswer[paths.count]{};
  return batch;
}

// Asks the requests of a batch with helpers, within the limits.
class Round {
 public:
  Round(Batch& batch, StatsLimits limits) : batch_(batch), limits_(limits) {}

  void run(std::size_t requests) {
    addHelpers(initialHelpers(requests, requests >= kSpreadFrom ? usableProcessors() : 1));
    for (int requeued = 0;;) {
      if (allFinished()) return;
      if (live_ == 0 && !requestsWaiting()) {
        // A helper killed in the instant it took a request leaves that
        // request unanswered; it is asked again.
        if (requeued++ < 2 && requeueUnanswered()) continue;
        giveUpUnanswered();
        return;
      }
      Nanoseconds wake = review();
      if (stallDeadline_ != kNever && monotonicNow() >= stallDeadline_) {
        stopAll();
        return;
      }
      if (const int added = helpersToAdd(live_, allSlow_, requestsWaiting(), started_); added > 0) {
        addHelpers(added);
        // A new helper is slow or quick only once it has a request in hand.
        wake = std::min(wake, monotonicNow() + kSlowAfter);
      }
      if (live_ == 0) {
        if (requestsWaiting() && started_ >= kMaxHelpersPerTable) {
          stopAll();
          return;
        }
        continue;
      }
      if (!requestsWaiting() && spinUntilAllFinished()) return;
      workers_[0]->helper->awaitEnd(std::min(wake, stallDeadline_));
    }
  }

 private:
  // Every request of the round answered: the helpers at work are ending
  // on their own, and nothing is left that they will touch but their own
  // memory, so the tool does not wait for them.
  bool allFinished() const {
    std::uint32_t finished = inProcess_;
    for (std::size_t i = 0; i < roundHelpers_; ++i)
      finished += all_[i]->finished.load(std::memory_order_acquire);
    return finished >= total_;
  }

  // A quick request is answered by a helper on another processor within
  // microseconds; looking for a short while costs less than a sleep and a
  // wake.
  bool spinUntilAllFinished() const {
    // Bounded by rounds as well, in case the clock stands still.
    constexpr int kRounds = 64;
    const Nanoseconds until = monotonicNow() + kSpin;
    for (int round = 0; round < kRounds && monotonicNow() < until; ++round) {
      for (int i = 0; i < kRounds; ++i) {
        if (allFinished()) return true;
        __builtin_ia32_pause();
      }
    }
    return allFinished();
  }

  bool requestsWaiting() const { return batch_.next.load(std::memory_order_relaxed) < batch_.queued; }

  void addHelpers(int count) {
    for (int i = 0; i < count && started_ < kMaxHelpersPerTable; ++i) {
      auto* worker = static_cast<Worker*>(permanentMemory(sizeof(Worker)));
      if (worker != nullptr) {
        worker = new (worker)
            Worker{.batch = &batch_, .helper = nullptr, .current = 0, .finished = 0, .started = kUnstamped};
        worker->helper = Helper::start(serveRequests, worker);
      }
      if (worker == nullptr || worker->helper == nullptr) {
        // No helper can be made (no memory, no process left): with none at
        // work the tool asks itself, unbounded, as it would without helpers.
        if (live_ == 0) {
          Worker self{
              .batch = &batch_, .helper = nullptr, .current = 0, .finished = 0, .started = kUnstamped};
          takeRequests(self);
          inProcess_ += self.finished.load();
        }
        return;
      }
      ++started_;
      all_[roundHelpers_++] = worker;
      workers_[static_cast<std::size_t>(live_++)] = worker;
    }
  }

  // Reaps ended helpers and gives up on stalled ones; returns when to look
  // again.
  Nanoseconds review() {
    const Nanoseconds now = monotonicNow();
    Nanoseconds wake = kNever;
    if (roundStart_ == kNever) roundStart_ = lastLook_ = now;
    if (!batch_.stamp.load(std::memory_order_relaxed) && now - roundStart_ >= kSlowAfter) {
      batch_.stamp.store(true, std::memory_order_seq_cst);
      // A helper may have read the flag just before; the request it takes
      // unstamped is seen within one more look.
      wake = now + kSlowAfter;
    }
    allSlow_ = true;
    for (int i = 0; i < live_;) {
      Worker& worker = *workers_[static_cast<std::size_t>(i)];
      if (worker.helper->ended()) {
        drop(i);
        continue;
      }
      const std::uint32_t current = worker.current.load(std::memory_order_acquire);
      const Nanoseconds stamp = worker.started.load(std::memory_order_relaxed);
      if (current == 0 || stateOf(batch_.answers[current - 1]).load() != StatsState::kClaimed) {
        // Between requests: it takes the next or ends in a moment.
        allSlow_ = false;
        wake = std::min(wake, now + kSlowAfter);
        ++i;
        continue;
      }
      if (stamp == kUnstamped && worker.seen != current) {
        worker.seen = current;
        worker.seenAfter = lastLook_;
        worker.seenBy = now;
      }
      // The request began at `earliest` or later, and at `latest` or before.
      const Nanoseconds earliest = stamp == kUnstamped ? worker.seenAfter : stamp;
      const Nanoseconds latest = stamp == kUnstamped ? worker.seenBy : stamp;
      if (now - latest >= limits_.perRequest) {
        moveState(batch_.answers[current - 1], StatsState::kClaimed, StatsState::kGivenUp);
        worker.helper->abandon();
        drop(i);
        stallDeadline_ = std::min(stallDeadline_, latest + limits_.afterFirstStall);
        continue;
      }
      wake = std::min(wake, latest + limits_.perRequest);
      if (now - earliest < kSlowAfter) {
        allSlow_ = false;
        wake = std::min(wake, earliest + kSlowAfter);
      }
      ++i;
    }
    if (live_ == 0) allSlow_ = false;
    lastLook_ = now;
    return wake;
  }

  void drop(int i) { workers_[static_cast<std::size_t>(i)] = workers_[static_cast<std::size_t>(--live_)]; }

  bool requeueUnanswered() {
    const std::uint32_t count = batch_.paths.count;
    if (batch_.queue == nullptr) {
      batch_.queue = static_cast<std::uint32_t*>(permanentMemory(count * sizeof(std::uint32_t)));
      if (batch_.queue == nullptr) return false;
    }
    std::uint32_t queued = 0;
    for (std::uint32_t index = 0; index < count; ++index) {
      StatsAnswer& answer = batch_.answers[index];
      moveState(answer, StatsState::kClaimed, StatsState::kWaiting);
      if (stateOf(answer).load() == StatsState::kWaiting) batch_.queue[queued++] = index;
    }
    if (queued == 0) return false;
    // Counted anew: what was finished stays finished.
    total_ = queued;
    inProcess_ = 0;
    roundHelpers_ = 0;
    batch_.queued = queued;
    batch_.next.store(0, std::memory_order_relaxed);
    return true;
  }

  void giveUpUnanswered() {
    for (std::uint32_t index = 0; index < batch_.paths.count; ++index) {
      moveState(batch_.answers[index], StatsState::kWaiting, StatsState::kGivenUp);
      moveState(batch_.answers[index], StatsState::kClaimed, StatsState::kGivenUp);
    }
  }

  void stopAll() {
    batch_.next.store(batch_.queued, std::memory_order_relaxed);
    for (int i = 0; i < live_; ++i) workers_[static_cast<std::size_t>(i)]->helper->abandon();
    live_ = 0;
    giveUpUnanswered();
  }

  Batch& batch_;
  StatsLimits limits_;
  std::array<Worker*, kMaxLiveHelpers> workers_{};
  // Every helper of the round, for the count of finished requests.
  std::array<Worker*, kMaxHelpersPerTable> all_{};
  std::size_t roundHelpers_ = 0;
  std::uint32_t total_ = batch_.queued;
  std::uint32_t inProcess_ = 0;
  int live_ = 0;
  int started_ = 0;
  bool allSlow_ = false;
  // When the tool first and last looked at the round.
  Nanoseconds roundStart_ = kNever;
  Nanoseconds lastLook_ = kNever;
  Nanoseconds stallDeadline_ = kNever;
};

}  // namespace

int initialHelpers(std::size_t requests, int processors) {
  if (requests == 0) return 0;
  if (requests < kSpreadFrom) return 1;
  return std::clamp(processors, 1, kMaxLiveHelpers);
}

int helpersToAdd(int live, bool allSlow, bool requestsWaiting, int startedSoFar) {
  if (!requestsWaiting || (live > 0 && !allSlow)) return 0;
  const int wanted = live == 0 ? 1 : live;
  return std::max(0, std::min({wanted, kMaxLiveHelpers - live, kMaxHelpersPerTable - startedSoFar}));
}

const StatsAnswer* askStats(PathSource paths, StatsLimits limits) {
  Batch* batch = makeBatch(paths);
  if (batch == nullptr) return nullptr;
  Round(*batch, limits).run(batch->queued);
  return batch->answers;
}

}  // namespace fshelper::sys
