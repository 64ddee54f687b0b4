// Whether the directory that fs.ensureDirWritable opened by the name it had
// just made is the one its creation made.
//
// Between the creation and the open, anyone who may rename entries of the
// parent may put another directory under that name, one of root's among
// them: the name and the owner prove nothing. The birth time does. Only the
// kernel sets it, once, when it makes the object, from its own clock; no
// rename, utimensat or chown changes it. A directory is the creation's own
// when it belongs to the running user and was born within the window of
// the creation: not before a read of the clock taken just before it, and
// not after one taken once its origin was read. A directory of the running
// user's born in that window elsewhere (another run's, made at the same
// moment) would pass as well: see docs/RELIABILITY.md.
//
// Where the file system keeps no birth time, or its granularity is coarser
// than the clock's, nothing is proved, and the directory is judged as any
// the walk finds.
//
//   CreationWindow window;
//   window.openedAt(files.stampClock(sys::StampBound::kEarliestFromNow));
//   ... makeDirectory, openChildDirectory, statusOf, originOf ...
//   window.closedAt(files.stampClock(sys::StampBound::kLatestSoFar));
//   if (window.made(origin, status.owner, runningUser)) ...
#pragma once

#include <cstdint>
#include <optional>

#include "errors/error.h"
#include "platform/files.h"

namespace fshelper {

class CreationWindow {
 public:
  // The reads of the clock around the creation; one that failed leaves
  // nothing proved.
  void openedAt(const Result<sys::FileTime>& earliest);
  void closedAt(const Result<sys::FileTime>& latest);

  // Whether an object of origin, owned by owner, is the one the creation
  // made, the running user being runningUser.
  [[nodiscard]] bool made(const sys::FileOrigin& origin, std::uint32_t owner,
                          std::uint32_t runningUser) const;

 private:
  std::optional<sys::FileTime> earliest_;
  std::optional<sys::FileTime> latest_;
};

}  // namespace fshelper
