#include "platform/linux/stats_requests.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/files.h"
#include "platform/linux/known_stalls.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace {

// A look at the helpers at least this often, so that one killed from
// outside has its request asked again soon.
constexpr Nanoseconds kLookAtLeastEvery = 100 * kMillisecond;

// The longest path the system takes, with its NUL, and room for the usual
// mount point.
constexpr std::size_t kPathBytes = 4096;
constexpr std::size_t kShortPathBytes = 256;

constexpr std::uint32_t kNone = ~std::uint32_t{0};

// The number of the tool itself as the holder of a request: one more
// than any helper of a set has.
constexpr std::uint32_t kToolWorker = kMaxHelpersPerSet;
// Set in a worker's Activity detail once it has run out of requests.
constexpr std::uint32_t kRanOut = 1;

// One worker of the pool, a helper or the tool itself: its Activity's step
// is the index plus one of the request in hand, begun at `started`, on its
// own clock.
struct Worker {
  StatsSet* set;
  // Null for the tool itself, asking where no helper can be made.
  Helper* helper;
  // What it writes in the requests it takes.
  std::uint32_t number;
  Activity activity;
  std::atomic<Nanoseconds> started{0};

  bool isHelper() const { return number != kToolWorker; }
};

constexpr unsigned kStateBits = 3;
constexpr std::uint32_t kStateMask = (1U << kStateBits) - 1;

constexpr std::uint32_t wordOf(StatsState state) { return static_cast<std::uint32_t>(state); }
constexpr std::uint32_t takenBy(std::uint32_t worker) {
  return wordOf(StatsState::kTaken) | worker << kStateBits;
}

// The one way a request's state changes: true when it was `from`, and is
// now `to`.
bool swapState(StatsAnswer& answer, std::uint32_t from, std::uint32_t to) {
  return answer.word.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

// Gives the request up unless it is final already.
void giveUpUnlessFinal(StatsAnswer& answer) {
  std::uint32_t word = answer.word.load(std::memory_order_acquire);
  while ((word & kStateMask) <= wordOf(StatsState::kTaken) &&
         !answer.word.compare_exchange_weak(word, wordOf(StatsState::kGivenUp), std::memory_order_acq_rel)) {
  }
}

// The request for one path, terminated in a buffer on the stack; the
// errno of a failure, or 0.
template <std::size_t kBytes>
int requestStats(std::string_view path, struct statfs& stats) {
  char terminated[kBytes];
  path.copy(terminated, path.size());
  terminated[path.size()] = '\0';
  return static_cast<int>(-syscalls.statfs(terminated, &stats));
}

// Apart, so that the room for a long path is taken from the stack only
// when one comes: every page a helper touches is memory.
[[gnu::noinline]] int requestLongPath(std::string_view path, struct statfs& stats) {
  return requestStats<kPathBytes>(path, stats);
}

// The errno of a path the system cannot be asked about, or 0.
int refusedPath(std::string_view path) {
  // The system reads a path up to its first NUL; a path holding one would
  // silently name another object.
  if (path.find('\0') != std::string_view::npos) return EINVAL;
  if (path.size() >= kPathBytes) return ENAMETOOLONG;
  return 0;
}

}  // namespace

StatsState StatsAnswer::state() const {
  return static_cast<StatsState>(word.load(std::memory_order_acquire) & kStateMask);
}

StatsSet* StatsSet::create(std::size_t count) {
  void* memory = permanentMemory(sizeof(StatsSet) + count * sizeof(StatsRequest));
  if (memory == nullptr || count >= kNone) return nullptr;
  auto* requests = reinterpret_cast<StatsRequest*>(static_cast<char*>(memory) + sizeof(StatsSet));
  for (std::size_t i = 0; i < count; ++i) new (&requests[i]) StatsRequest{};
  return new (memory) StatsSet(requests, count);
}

int initialHelpers(std::size_t requests, int processors) {
  if (requests == 0) return 0;
  if (requests < kSpreadFrom) return 1;
  return std::clamp(processors, 1, kMaxLiveHelpers);
}

int statsInTool(std::string_view mountPoint, struct statfs& stats) {
  if (const int error = refusedPath(mountPoint); error != 0) return error;
  if (!mountPoint.starts_with('/')) return EINVAL;
  const int root = syscalls.openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (root < 0) return errno;
  FileHandle directory(root);
  char name[NAME_MAX + 1];
  for (std::size_t at = 1; at < mountPoint.size();) {
    const std::size_t end = std::min(mountPoint.find('/', at), mountPoint.size());
    const std::string_view element = mountPoint.substr(at, end - at);
    at = end + 1;
    if (element.empty() || element == "." || element == "..") return EINVAL;
    if (element.size() > NAME_MAX) return ENAMETOOLONG;
    element.copy(name, element.size());
    name[element.size()] = '\0';
    // A link on the way fails as not a directory; the last name is opened
    // as it is, and looked at below.
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (at < mountPoint.size() ? O_DIRECTORY : 0);
    const int next = syscalls.openat(directory.native(), name, flags, 0);
    if (next < 0) return errno == ENOTDIR ? ELOOP : errno;
    directory = FileHandle(next);
  }
  struct stat status {};
  if (syscalls.fstatat(directory.native(), "", &status, AT_EMPTY_PATH) != 0) return errno;
  if (S_ISLNK(status.st_mode)) return ELOOP;
  if (syscalls.fstatfs(directory.native(), &stats) != 0) return errno;
  return 0;
}

// The tool's side of one asking of a set.
class StatsPool {
 public:
  StatsPool(StatsSet& set, StatsLimits limits, const StatsSet::BeforeAskingHere& beforeAskingHere)
      : set_(set), limits_(limits), beforeAskingHere_(beforeAskingHere) {}

  Result<void> run(Nanoseconds now) {
    start(initialHelpers(set_.count_, set_.count_ >= kSpreadFrom ? usableProcessors() : 1));
    for (;;) {
      const std::uint32_t idle = set_.idle_.load(std::memory_order_acquire);
      const Nanoseconds wake = look(now);
      if (allFinished()) return {};
      if (now >= limits_.deadline) {
        giveUpTheRest();
        return {};
      }
      if (live_ == 0) {
        // None at work, and none could be made: no request waits on a
        // helper any more, once a helper given up a moment ago has had the
        // time to end and leave its place to a new one.
        if (refusal_ == 0 || now >= placeMayComeFree_) {
          endWithoutHelpers();
          return {};
        }
      }
      waitWhile(set_.idle_, idle, live_ == 0 ? std::min(wake, placeMayComeFree_) : wake);
      const Result<Nanoseconds> later = monotonicNow();
      if (!later) {
        giveUpTheRest();
        return fail(later.error());
      }
      now = *later;
    }
  }

  // Takes requests until none is left. Runs in a helper.
  static void takeRequests(Worker& worker) {
    StatsSet& set = *worker.set;
    const auto count = static_cast<std::uint32_t>(set.count_);
    // A large set is taken a run of requests at a time, so that helpers on
    // several processors do not pass one counter, and the cache lines of
    // neighbouring answers, back and forth for each request. A request of
    // the run not yet begun stays waiting, so that another helper may take
    // it should this one stall.
    const std::uint32_t run = count >= kSpreadFrom ? kRequestsTakenAtOnce : 1;
    WaitTarget named;
    for (;;) {
      const std::uint32_t first = set.next_.fetch_add(run, std::memory_order_relaxed);
      // Past the end, every request still waiting: the rest of a stalled
      // helper's run, one asked again after its helper was lost.
      const bool sweep = first >= count;
      bool took = false;
      for (std::uint32_t index = sweep ? 0 : first; index < (sweep ? count : std::min(first + run, count));
           ++index) {
        if (!swapState(set.requests_[index].answer, wordOf(StatsState::kWaiting), takenBy(worker.number))) {
          continue;
        }
        took = true;
        // Given up: the tool has killed it, and it takes nothing more.
        if (!ask(worker, set.requests_[index], index, named)) return;
      }
      if (sweep && !took) break;
    }
    // Then the tool knows it holds none, and looks again once every helper
    // has run out.
    worker.activity.detail.store(kRanOut, std::memory_order_release);
    set.idle_.fetch_add(1, std::memory_order_acq_rel);
    wakeAll(set.idle_);
  }

  // Asks one request it has taken; false when the tool gave it up meanwhile.
  static bool ask(Worker& worker, StatsRequest& request, std::uint32_t index, WaitTarget& named) {
    // Should the request never come back, the helper's name tells later
    // runs what it waits on.
    if (request.waitsOn != named && worker.isHelper()) {
      named = request.waitsOn;
      syscalls.prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(helperName(named).text));
    }
    // Dated on the helper's own clock: given up exactly when its time is
    // up, however late the tool looks.
    struct timespec now {};
    const bool timed = syscalls.clock_gettime(CLOCK_MONOTONIC, &now) == 0;
    worker.started.store(Nanoseconds{now.tv_sec} * kSecond + now.tv_nsec, std::memory_order_relaxed);
    worker.activity.step.store(index + 1, std::memory_order_release);
    struct statfs stats;
    std::memset(&stats, 0, sizeof stats);
    const std::string_view path = request.path;
    int error = timed ? 0 : EINVAL;
    if (error == 0 && !worker.isHelper()) {
      error = statsInTool(path, stats);
    } else if (error == 0) {
      error = path.size() < kShortPathBytes ? requestStats<kShortPathBytes>(path, stats)
                                            : requestLongPath(path, stats);
    }
    StatsAnswer& answer = request.answer;
    if (error == 0) {
      // Linux counts blocks in units of the fragment size, not of f_bsize.
      answer.fragmentSize = static_cast<std::uint64_t>(stats.f_frsize);
      answer.totalBlocks = static_cast<std::uint64_t>(stats.f_blocks);
      answer.availableBlocks = static_cast<std::uint64_t>(stats.f_bavail);
    } else {
      answer.error = error;
    }
    // Fails when the tool gave the request up meanwhile; it keeps that.
    return swapState(answer, takenBy(worker.number),
                     wordOf(error == 0 ? StatsState::kAnswered : StatsState::kFailed));
  }

  static int serve(void* argument) {
    auto& worker = *static_cast<Worker*>(argument);
    if (prepareHelper()) takeRequests(worker);
    return 0;
  }

 private:
  // Every request answered, failed or given up.
  bool allFinished() const {
    for (std::size_t i = 0; i < set_.count_; ++i) {
      const StatsState state = set_.requests_[i].answer.state();
      if (state == StatsState::kWaiting || state == StatsState::kTaken) return false;
    }
    return true;
  }

  bool requestsWaiting() const {
    if (set_.next_.load(std::memory_order_relaxed) < set_.count_) return true;
    for (std::size_t i = 0; i < set_.count_; ++i) {
      if (set_.requests_[i].answer.state() == StatsState::kWaiting) return true;
    }
    return false;
  }

  // Starts up to count more helpers; refusal_ says why the last one was
  // refused, or is 0.
  void start(int count) {
    refusal_ = 0;
    for (int i = 0; i < count && live_ < kMaxLiveHelpers && started_ < kMaxHelpersPerSet; ++i) {
      // The record of a helper that was refused serves the next: starts
      // refused again and again, as at a process limit, take no more memory.
      void* memory = spare_ != nullptr ? spare_ : permanentMemory(sizeof(Worker));
      if (memory == nullptr) {
        refusal_ = ENOMEM;
        return;
      }
      auto* worker = new (memory) Worker{.set = &set_,
                                         .helper = nullptr,
                                         .number = static_cast<std::uint32_t>(started_),
                                         .activity = {},
                                         .started = 0};
      worker->helper = Helper::start(serve, worker);
      if (worker->helper == nullptr) {
        spare_ = worker;
        refusal_ = Helper::refusalError() != 0 ? Helper::refusalError() : ENOMEM;
        return;
      }
      spare_ = nullptr;
      ++started_;
      workers_[static_cast<std::size_t>(live_++)] = worker;
    }
  }

  void drop(int i) { workers_[static_cast<std::size_t>(i)] = workers_[static_cast<std::size_t>(--live_)]; }

  // Reaps ended helpers, gives up on stalled ones, starts more where
  // requests wait, and where a helper was refused asks itself what it may;
  // returns when to look again.
  Nanoseconds look(Nanoseconds now) {
    Nanoseconds wake = now + kLookAtLeastEvery;
    bool allSlow = true;
    for (int i = 0; i < live_;) {
      Worker& worker = *workers_[static_cast<std::size_t>(i)];
      if (worker.helper->ended()) {
        // Ended holding requests: killed from outside, perhaps even before
        // it recorded the one it took.
        if (worker.activity.detail.load(std::memory_order_acquire) != kRanOut) putBack(worker);
        drop(i);
        continue;
      }
      const std::uint32_t step = worker.activity.step.load(std::memory_order_acquire);
      const Nanoseconds started = worker.started.load(std::memory_order_relaxed);
      StatsAnswer* answer = step != 0 ? &set_.requests_[step - 1].answer : nullptr;
      if (answer != nullptr && now - started >= limits_.perRequest) {
        // The swap fails when the helper has answered (at its limit) and
        // perhaps taken the next request, not yet recorded: it goes on.
        if (swapState(*answer, takenBy(worker.number), wordOf(StatsState::kGivenUp))) {
          worker.helper->abandon();
          placeMayComeFree_ = now + kEndingAfterKill;
          drop(i);
          continue;
        }
        answer = nullptr;
      }
      if (answer == nullptr || answer->word.load(std::memory_order_acquire) != takenBy(worker.number)) {
        // Between requests: it takes the next or ends in a moment.
        allSlow = false;
        ++i;
        continue;
      }
      wake = std::min(wake, started + limits_.perRequest);
      if (now - started < kSlowAfter) {
        allSlow = false;
        wake = std::min(wake, started + kSlowAfter);
      }
      ++i;
    }
    if (requestsWaiting()) {
      if (live_ == 0 || allSlow) start(std::max(live_, 1));
      // No helper to be had for them now: those the tool may ask itself do
      // not wait for one.
      if (refusal_ != 0) askHere();
      if (live_ < kMaxLiveHelpers && started_ < kMaxHelpersPerSet) wake = std::min(wake, now + kSlowAfter);
    }
    return std::min(wake, limits_.deadline);
  }

  // Asks here every waiting request that the tool may ask itself, after
  // the caller has had its say, once.
  void askHere() {
    if (!consulted_) {
      consulted_ = true;
      if (beforeAskingHere_) beforeAskingHere_(set_);
    }
    Worker self{.set = &set_, .helper = nullptr, .number = kToolWorker, .activity = {}, .started = 0};
    WaitTarget named;
    for (std::size_t i = 0; i < set_.count_; ++i) {
      StatsRequest& request = set_.requests_[i];
      if (!request.askableInTool ||
          !swapState(request.answer, wordOf(StatsState::kWaiting), takenBy(kToolWorker))) {
        continue;
      }
      ask(self, request, static_cast<std::uint32_t>(i), named);
    }
  }

  // Once no helper is at work and none can be made: what the tool may ask
  // itself it asks; every other request fails with the reason the last
  // helper was refused, or, where the set has had every helper it may
  // have, is given up as a stalled one is.
  void endWithoutHelpers() {
    askHere();
    for (std::size_t i = 0; i < set_.count_; ++i) {
      StatsAnswer& answer = set_.requests_[i].answer;
      if (refusal_ != 0 && swapState(answer, wordOf(StatsState::kWaiting), takenBy(kToolWorker))) {
        answer.error = refusal_;
        answer.word.store(wordOf(StatsState::kFailed), std::memory_order_release);
      }
      giveUpUnlessFinal(answer);
    }
  }

  // The requests an ended worker held are asked again.
  void putBack(const Worker& worker) {
    for (std::size_t i = 0; i < set_.count_; ++i) {
      swapState(set_.requests_[i].answer, takenBy(worker.number), wordOf(StatsState::kWaiting));
    }
  }

  // Gives up every request not answered yet, then the helpers: one that
  // answers meanwhile keeps its answer.
  void giveUpTheRest() {
    for (std::size_t i = 0; i < set_.count_; ++i) giveUpUnlessFinal(set_.requests_[i].answer);
    for (int i = 0; i < live_; ++i) workers_[static_cast<std::size_t>(i)]->helper->abandon();
    live_ = 0;
  }

  StatsSet& set_;
  StatsLimits limits_;
  const StatsSet::BeforeAskingHere& beforeAskingHere_;
  std::array<Worker*, kMaxLiveHelpers> workers_{};
  int live_ = 0;
  int started_ = 0;
  // A record whose helper was refused, for the next start.
  void* spare_ = nullptr;
  // The error number of the last helper refused, or 0.
  int refusal_ = 0;
  // Whether beforeAskingHere has been called.
  bool consulted_ = false;
  // Until when a helper given up may still end and free its place.
  Nanoseconds placeMayComeFree_ = 0;
};

Result<void> StatsSet::ask(StatsLimits limits, const BeforeAskingHere& beforeAskingHere) {
  bool anyWaiting = false;
  for (std::size_t i = 0; i < count_; ++i) {
    StatsAnswer& answer = requests_[i].answer;
    if (const int error = refusedPath(requests_[i].path); error != 0) {
      answer.error = error;
      answer.word.store(wordOf(StatsState::kFailed), std::memory_order_relaxed);
    } else if (answer.state() == StatsState::kWaiting) {
      anyWaiting = true;
    }
  }
  if (!anyWaiting) return {};
  const Result<Nanoseconds> now = monotonicNow();
  if (!now) return fail(now.error());
  return StatsPool(*this, limits, beforeAskingHere).run(*now);
}

}  // namespace fshelper::sys
