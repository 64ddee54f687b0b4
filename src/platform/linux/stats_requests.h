// File-system statistics requests, each bounded in time, made in helper
// processes (helper_process.h) and several at once where that pays.
//
// A size request on a network or FUSE file system is a round trip to a
// server: made one after another, a listing costs the sum of the round
// trips, made at once about the longest. A small table is asked by one
// helper, so that the common case costs one helper; a large one by one
// helper per processor; and whenever every helper at work is on a slow
// request, as many again join. What each request answered does not depend
// on how many helpers there were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

// Where the paths come from: pathAt(source, i) is the i-th path. Helpers
// call it, each copying the path to its own stack before its request, so
// the source need only live until askStats returns: a request is given up
// only once it has run its time, long after its path was copied.
struct PathSource {
  std::string_view (*pathAt)(const void* source, std::uint32_t index);
  const void* source;
  std::uint32_t count;
};

// Asks for the statistics of each path; the answers are in the order of
// the paths. Each answer is kAnswered, kFailed or kGivenUp; a path holding a
// NUL byte fails with EINVAL and one too long for the system with
// ENAMETOOLONG, without a request. Null when there is no memory for the
// answers.
[[nodiscard]] const StatsAnswer* askStats(PathSource paths, StatsLimits limits);

// The policy, apart from the processes it acts on.
//
// Tables at least this large start with one helper per processor.
inline constexpr std::size_t kSpreadFrom = 256;
// From a table that large, a helper takes this many requests at a time.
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

int initialHelpers(std::size_t requests, int processors);
// How many helpers to add after a wait: when requests are waiting and none
// is at work or every one at work is on a slow request, as many again.
int helpersToAdd(int live, bool allSlow, bool requestsWaiting, int startedSoFar);

}  // namespace fshelper::sys
