#include "platform/linux/stats_requests.h"

#include <linux/futex.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace {

// The published count's top bit: no more requests come.
constexpr std::uint32_t kComplete = std::uint32_t{1} << 31;
// What `next` is set to when no request may be taken any more.
constexpr std::uint32_t kNoneLeft = ~std::uint32_t{0};

// The requests are kept in segments that never move, so that helpers can
// work on them while more are added: the first holds kFirstSegment, each
// next one twice as many as the one before.
constexpr std::uint32_t kFirstSegment = 16;
constexpr int kSegments = 28;
static_assert((std::uint64_t{kFirstSegment} << kSegments) > kComplete);

struct Place {
  std::size_t segment;
  std::uint32_t offset;
};

Place placeOf(std::uint32_t index) {
  const auto segment = static_cast<std::size_t>(std::bit_width(index / kFirstSegment + 1) - 1);
  return {.segment = segment, .offset = index - kFirstSegment * ((std::uint32_t{1} << segment) - 1)};
}

}  // namespace

struct StatsRequest {
  std::string_view path;
  StatsAnswer answer;
};

// The requests of one set. It lives in permanent memory with the
// answers, so that nothing a helper writes goes away while it may run.
struct StatsBatch {
  // The next request to take, an index into queue or, without one, into
  // the requests.
  std::atomic<std::uint32_t> next;
  // How many requests may be taken, with kComplete once no more come. A
  // futex word: helpers that have taken every one wait on it.
  std::atomic<std::uint32_t> published;
  std::atomic<std::uint32_t> waiting;
  // Whether helpers stamp each request with the time it began. Set by the
  // tool once the round has taken long enough for a stall to matter.
  std::atomic<bool> stamp;
  // The tool's own count; published up to it.
  std::uint32_t added;
  // The order of the requests asked again; null for the order they were
  // added in.
  std::uint32_t* queue;
  // Written by the tool before it publishes the requests they hold.
  std::array<StatsRequest*, kSegments> segments;

  StatsRequest& at(std::uint32_t index) const {
    const Place place = placeOf(index);
    return segments[place.segment][place.offset];
  }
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
struct alignas(64) StatsWorker {
  StatsBatch* batch;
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

namespace {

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

int* futexWord(std::atomic<std::uint32_t>& word) { return reinterpret_cast<int*>(&word); }

// Sets how many requests may be taken, and whether more will come, and
// wakes the helpers that wait for more.
void setPublished(StatsBatch& batch, std::uint32_t published) {
  batch.published.store(published, std::memory_order_seq_cst);
  if (batch.waiting.load(std::memory_order_seq_cst) != 0) {
    syscalls.futex(futexWord(batch.published), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, 0);
  }
}

// Takes the next requests, first to end; false when none is left and none
// will come. While the tool is still adding requests, a helper that has
// taken every one waits for more.
bool claim(StatsBatch& batch, std::uint32_t& first, std::uint32_t& end) {
  for (;;) {
    const std::uint32_t published = batch.published.load(std::memory_order_acquire);
    const std::uint32_t count = published & ~kComplete;
    std::uint32_t next = batch.next.load(std::memory_order_relaxed);
    if (next < count) {
      // Requests are taken a run at a time from a large set, so that
      // helpers on several processors do not pass the counter and the
      // answers' cache lines back and forth for each one.
      const std::uint32_t run = count >= kSpreadFrom ? kRequestsTakenAtOnce : 1;
      const std::uint32_t stop = std::min(next + run, count);
      if (batch.next.compare_exchange_weak(next, stop, std::memory_order_relaxed)) {
        first = next;
        end = stop;
        return true;
      }
      continue;
    }
    if ((published & kComplete) != 0) return false;
    batch.waiting.fetch_add(1, std::memory_order_seq_cst);
    if (batch.published.load(std::memory_order_seq_cst) == published) {
      syscalls.futex(futexWord(batch.published), FUTEX_WAIT_PRIVATE, static_cast<int>(published), nullptr, 0);
    }
    batch.waiting.fetch_sub(1, std::memory_order_seq_cst);
  }
}

// Takes requests until none is left. Runs in a helper, or in the tool
// itself when no helper can be made; the same code either way, and only
// requests through the syscalls table.
void takeRequests(StatsWorker& worker) {
  StatsBatch& batch = *worker.batch;
  std::uint32_t taken = 0;
  std::uint32_t end = 0;
  while (taken < end || claim(batch, taken, end)) {
    const std::uint32_t index = batch.queue != nullptr ? batch.queue[taken] : taken;
    ++taken;
    StatsRequest& request = batch.at(index);
    if (!moveState(request.answer, StatsState::kWaiting, StatsState::kClaimed)) continue;
    // Through the vDSO: once stamping, a helper reads the clock for every
    // request.
    worker.started.store(batch.stamp.load(std::memory_order_seq_cst) ? frequentMonotonicNow() : kUnstamped,
                         std::memory_order_relaxed);
    worker.current.store(index + 1, std::memory_order_release);
    struct statfs stats;
    std::memset(&stats, 0, sizeof stats);
    const int error = request.path.size() < kShortPathBytes
                          ? requestStats<kShortPathBytes>(request.path, stats)
                          : requestLongPath(request.path, stats);
    StatsAnswer& answer = request.answer;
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
  auto& worker = *static_cast<StatsWorker*>(argument);
  if (prepareHelper()) takeRequests(worker);
  return 0;
}

StatsAnswer& answerAt(StatsBatch& batch, std::uint32_t index) { return batch.at(index).answer; }

}  // namespace

std::uint32_t StatsAnswers::size() const { return batch_ != nullptr ? batch_->added : 0; }

const StatsAnswer& StatsAnswers::operator[](std::uint32_t index) const { return batch_->at(index).answer; }

StatsRequests::StatsRequests(StatsLimits limits)
    : batch_(static_cast<StatsBatch*>(permanentMemory(sizeof(StatsBatch)))), limits_(limits) {
  if (batch_ != nullptr) new (batch_) StatsBatch{};
}

bool StatsRequests::add(std::string_view path) {
  if (batch_ == nullptr || full_) return false;
  StatsBatch& batch = *batch_;
  const std::uint32_t index = batch.added;
  const Place place = placeOf(index);
  StatsRequest*& requests = batch.segments[place.segment];
  if (requests == nullptr) {
    // Permanent memory is zeroed, and each request is made where it is
    // added, so that only the pages of requests added are touched.
    const std::size_t count = std::size_t{kFirstSegment} << place.segment;
    // The count must stay clear of the published count's flag.
    if (index + count < kComplete) {
      requests = static_cast<StatsRequest*>(permanentMemory(count * sizeof(StatsRequest)));
    }
    if (requests == nullptr) {
      full_ = true;
      return false;
    }
  }
  new (&requests[place.offset]) StatsRequest{.path = path, .answer = {}};
  batch.added = index + 1;
  return true;
}

void StatsRequests::publish() {
  if (batch_ == nullptr) return;
  setPublished(*batch_, batch_->added);
  // A small set waits for the rest: it may well be all, and then one
  // helper asks it.
  if (started_ == 0 && batch_->added < kSpreadFrom) return;
  keepUp();
}

void StatsRequests::keepUp() {
  if (stopped_) return;
  // Once no helper could be made, the next try is at the end.
  if (started_ == 0) {
    if (!startFailed_) startHelpers(helpersWhileAdding(usableProcessors()), false);
    return;
  }
  review();
  if (stallDeadline_ != kNever && monotonicNow() >= stallDeadline_) {
    stopAll();
    return;
  }
  if (const int added = helpersToAdd(live_, allSlow_, requestsWaiting(), started_);
      added > 0 && !startFailed_) {
    startHelpers(added, false);
  }
}

void StatsRequests::abandon() {
  if (batch_ == nullptr) return;
  batch_->next.store(kNoneLeft, std::memory_order_relaxed);
  setPublished(*batch_, batch_->added | kComplete);
}

void StatsRequests::finish() {
  if (batch_ == nullptr) return;
  StatsBatch& batch = *batch_;
  setPublished(batch, batch.added | kComplete);
  if (stopped_) {
    giveUpUnanswered();
    return;
  }
  const std::size_t requests = batch.added;
  const int wanted = initialHelpers(requests, requests >= kSpreadFrom ? usableProcessors() : 1);
  startHelpers(wanted - live_, true);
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
      startHelpers(added, true);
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

// Every request of the round answered: the helpers at work are ending on
// their own, and nothing is left that they will touch but their own
// memory, so the tool does not wait for them.
bool StatsRequests::allFinished() const {
  std::uint32_t finished = inProcess_;
  for (std::size_t i = 0; i < roundHelpers_; ++i)
    finished += all_[i]->finished.load(std::memory_order_acquire);
  return finished >= (batch_->published.load(std::memory_order_relaxed) & ~kComplete);
}

// A quick request is answered by a helper on another processor within
// microseconds; looking for a short while costs less than a sleep and a
// wake.
bool StatsRequests::spinUntilAllFinished() const {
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

bool StatsRequests::requestsWaiting() const {
  return batch_->next.load(std::memory_order_relaxed) <
         (batch_->published.load(std::memory_order_relaxed) & ~kComplete);
}

// Starts up to count helpers. When none can be made and none is at work,
// the tool asks the requests itself, unbounded, as it would without
// helpers; but only once no more requests come (mayAskItself).
void StatsRequests::startHelpers(int count, bool mayAskItself) {
  for (int i = 0; i < count && started_ < kMaxHelpersPerTable; ++i) {
    auto* worker = static_cast<StatsWorker*>(permanentMemory(sizeof(StatsWorker)));
    if (worker != nullptr) {
      worker = new (worker)
          StatsWorker{.batch = batch_, .helper = nullptr, .current = 0, .finished = 0, .started = kUnstamped};
      worker->helper = Helper::start(serveRequests, worker);
    }
    if (worker == nullptr || worker->helper == nullptr) {
      startFailed_ = true;
      if (live_ == 0 && mayAskItself) {
        StatsWorker self{
            .batch = batch_, .helper = nullptr, .current = 0, .finished = 0, .started = kUnstamped};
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
Nanoseconds StatsRequests::review() {
  StatsBatch& batch = *batch_;
  const Nanoseconds now = monotonicNow();
  Nanoseconds wake = kNever;
  if (roundStart_ == kNever) roundStart_ = lastLook_ = now;
  if (!batch.stamp.load(std::memory_order_relaxed) && now - roundStart_ >= kSlowAfter) {
    batch.stamp.store(true, std::memory_order_seq_cst);
    // A helper may have read the flag just before; the request it takes
    // unstamped is seen within one more look.
    wake = now + kSlowAfter;
  }
  allSlow_ = true;
  for (int i = 0; i < live_;) {
    StatsWorker& worker = *workers_[static_cast<std::size_t>(i)];
    if (worker.helper->ended()) {
      drop(i);
      continue;
    }
    const std::uint32_t current = worker.current.load(std::memory_order_acquire);
    const Nanoseconds stamp = worker.started.load(std::memory_order_relaxed);
    if (current == 0 || stateOf(answerAt(batch, current - 1)).load() != StatsState::kClaimed) {
      // Between requests: it takes the next, waits for more or ends in a
      // moment.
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
      moveState(answerAt(batch, current - 1), StatsState::kClaimed, StatsState::kGivenUp);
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

void StatsRequests::drop(int i) {
  workers_[static_cast<std::size_t>(i)] = workers_[static_cast<std::size_t>(--live_)];
}

bool StatsRequests::requeueUnanswered() {
  StatsBatch& batch = *batch_;
  const std::uint32_t count = batch.added;
  if (batch.queue == nullptr) {
    batch.queue = static_cast<std::uint32_t*>(permanentMemory(count * sizeof(std::uint32_t)));
    if (batch.queue == nullptr) return false;
  }
  std::uint32_t queued = 0;
  for (std::uint32_t index = 0; index < count; ++index) {
    StatsAnswer& answer = answerAt(batch, index);
    moveState(answer, StatsState::kClaimed, StatsState::kWaiting);
    if (stateOf(answer).load() == StatsState::kWaiting) batch.queue[queued++] = index;
  }
  if (queued == 0) return false;
  // Counted anew: what was finished stays finished.
  inProcess_ = 0;
  roundHelpers_ = 0;
  batch.next.store(0, std::memory_order_relaxed);
  setPublished(batch, queued | kComplete);
  return true;
}

void StatsRequests::giveUpUnanswered() {
  for (std::uint32_t index = 0; index < batch_->added; ++index) {
    StatsAnswer& answer = answerAt(*batch_, index);
    moveState(answer, StatsState::kWaiting, StatsState::kGivenUp);
    moveState(answer, StatsState::kClaimed, StatsState::kGivenUp);
  }
}

void StatsRequests::stopAll() {
  stopped_ = true;
  batch_->next.store(kNoneLeft, std::memory_order_relaxed);
  for (int i = 0; i < live_; ++i) workers_[static_cast<std::size_t>(i)]->helper->abandon();
  live_ = 0;
  giveUpUnanswered();
}

int initialHelpers(std::size_t requests, int processors) {
  if (requests == 0) return 0;
  if (requests < kSpreadFrom) return 1;
  return std::clamp(processors, 1, kMaxLiveHelpers);
}

int helpersWhileAdding(int processors) { return std::clamp(processors - 1, 1, kMaxLiveHelpers); }

int helpersToAdd(int live, bool allSlow, bool requestsWaiting, int startedSoFar) {
  if (!requestsWaiting || (live > 0 && !allSlow)) return 0;
  const int wanted = live == 0 ? 1 : live;
  return std::max(0, std::min({wanted, kMaxLiveHelpers - live, kMaxHelpersPerTable - startedSoFar}));
}

}  // namespace fshelper::sys
