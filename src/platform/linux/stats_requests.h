// File-system statistics requests, each bounded in time, made in helper
// processes (helper_process.h) and several at once where that pays.
//
// A size request on a network or FUSE file system is a round trip to a
// server: made one after another, a listing costs the sum of the round
// trips, made at once about the longest. A small set is asked by one
// helper, so that the common case costs one helper; a large one by one
// helper per processor; and whenever every helper at work is on a slow
// request, as many again join. What each request answered does not depend
// on how many helpers there were.
//
// A set may grow while it is asked: the mount table of a machine with
// thousands of mounts takes the kernel as long to write out as their
// requests take to answer, so the requests of its first lines are asked
// while the rest is still being read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/helper_process.h"

namespace fshelper::sys {

struct StatsLimits {
  // A request unanswered this long is given up.
  Nanoseconds perRequest;
  // Once one request has been given up, every request still unanswered
  // this long after that one began is given up as well.
  Nanoseconds afterFirstStall;
};

enum class StatsState : std::uint32_t { kWaiting, kClaimed, kAnswered, kFailed, kGivenUp };

// The answer to one request. Helpers write it, so it lives in permanent
// memory.
struct StatsAnswer {
  StatsState state;
  // The errno of a failed request.
  int error;
  std::uint64_t fragmentSize;
  std::uint64_t totalBlocks;
  std::uint64_t availableBlocks;
};

// The policy, apart from the processes it acts on.
//
// Sets at least this large get one helper per processor.
inline constexpr std::size_t kSpreadFrom = 256;
// From a set that large, a helper takes this many requests at a time.
// Those after a stalled one wait for it to be given up, and are then asked
// again.
inline constexpr std::uint32_t kRequestsTakenAtOnce = 16;
// How long the tool looks for the answers before it sleeps.
inline constexpr Nanoseconds kSpin = 50'000;
// A request running this long counts as slow; a quick one is looked at
// again within this long. From a round this old on, helpers stamp each
// request with its start.
inline constexpr Nanoseconds kSlowAfter = 10 * kMillisecond;
inline constexpr int kMaxLiveHelpers = 32;
// Including those given up on, which may stay until their file system
// answers.
inline constexpr int kMaxHelpersPerTable = 128;

// What helpers share with the tool; in permanent memory.
struct StatsBatch;
struct StatsWorker;

// The answers of a set, in the order the paths were added. They stay in
// permanent memory, so the view outlives the set that asked them.
class StatsAnswers {
 public:
  // Those of batch; none for null.
  explicit StatsAnswers(const StatsBatch* batch) : batch_(batch) {}
  std::uint32_t size() const;
  const StatsAnswer& operator[](std::uint32_t index) const;
  const StatsBatch* batch() const { return batch_; }

 private:
  const StatsBatch* batch_;
};

// One set of requests: paths are added, handed to helpers with publish(),
// and finish() asks what is left; then each answer is kAnswered, kFailed
// or kGivenUp. A path holding a NUL byte fails with EINVAL and one too long
// for the system with ENAMETOOLONG, without a request.
//
// Helpers copy each path to their own stack before its request, so a
// path's bytes need only stay in place until finish() returns: a request
// is given up only once it has run its time, long after its path was
// copied. The tool's side, this object, lives wherever the tool likes.
class StatsRequests {
 public:
  explicit StatsRequests(StatsLimits limits);
  StatsRequests(const StatsRequests&) = delete;
  StatsRequests& operator=(const StatsRequests&) = delete;

  // False when there is no memory for the request: it is not added, and
  // no later one is either.
  [[nodiscard]] bool add(std::string_view path);
  // Hands the requests added so far over. Once the set is large, helpers
  // start on them while the tool goes on adding; the tool also gives up
  // on stalled ones here.
  void publish();
  // No more requests come: asks every one not yet answered, and returns
  // when each is answered, has failed or was given up.
  void finish();
  // No more requests come and none is waited for: for a set that will not
  // be used. Helpers at work end after the request in hand.
  void abandon();

  StatsAnswers answers() const { return StatsAnswers(batch_); }

 private:
  void startHelpers(int count, bool mayAskItself);
  bool allFinished() const;
  bool spinUntilAllFinished() const;
  bool requestsWaiting() const;
  Nanoseconds review();
  // Looks at the helpers while the tool still adds requests.
  void keepUp();
  void drop(int i);
  bool requeueUnanswered();
  void giveUpUnanswered();
  void stopAll();

  StatsBatch* batch_;
  StatsLimits limits_;
  // No memory was left for a request; none is added any more.
  bool full_ = false;
  // Every request was given up (the stall deadline passed, or no helper
  // was left to start); those added later are given up at the end.
  bool stopped_ = false;
  // A helper could not be made; the next try is in finish().
  bool startFailed_ = false;
  std::array<StatsWorker*, kMaxLiveHelpers> workers_{};
  // Every helper of the round, for the count of finished requests.
  std::array<StatsWorker*, kMaxHelpersPerTable> all_{};
  std::size_t roundHelpers_ = 0;
  std::uint32_t inProcess_ = 0;
  int live_ = 0;
  int started_ = 0;
  bool allSlow_ = false;
  // When the tool first and last looked at the round.
  Nanoseconds roundStart_ = kNever;
  Nanoseconds lastLook_ = kNever;
  Nanoseconds stallDeadline_ = kNever;
};

int initialHelpers(std::size_t requests, int processors);
// While the tool is still adding requests, one processor is its own.
int helpersWhileAdding(int processors);
// How many helpers to add after a wait: when requests are waiting and none
// is at work or every one at work is on a slow request, as many again.
int helpersToAdd(int live, bool allSlow, bool requestsWaiting, int startedSoFar);

}  // namespace fshelper::sys
