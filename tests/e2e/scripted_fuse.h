// A FUSE file system served straight on /dev/fuse by a child process of the
// test, with a script for how it answers: at once, late, never, or not even
// reading the requests. It stands for a network file system whose server is
// slow or gone, which is what makes a size request block in the kernel.
//
// The root holds two directories to mount on: "cached", whose name the
// kernel may trust for an hour, and "fresh", which it must look up again at
// every use; a path through "fresh" asks the server, one through "cached"
// does not; and the file "passwd", which holds kFuseFileContent. Every
// other name is missing, for an hour. Every file system reports 1000 blocks of 4096 bytes, 250 of
// them available.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace fshelper::e2e {

enum class FuseAnswer { kAtOnce, kLate, kNever, kStopReading };

struct FuseScript {
  // How requests are treated once the script is armed; before, every
  // request is answered at once, so that mounts beneath can be made.
  FuseAnswer answer = FuseAnswer::kAtOnce;
  int lateMilliseconds = 0;
  // Answers an interrupt with ENOSYS, as a server that does not support
  // them: from the first on, the kernel sends it none, and a process
  // waiting on it waits uninterruptibly (killably), as one stuck does.
  bool refusesInterrupts = false;
};

inline constexpr unsigned long long kFuseFullSize = 1000ULL * 4096;
inline constexpr unsigned long long kFuseFreeSize = 250ULL * 4096;
inline constexpr std::string_view kFuseFileContent = "root:x:0:0:root:/root:/bin/sh\n";

class ScriptedFuse {
 public:
  ScriptedFuse() = default;
  ScriptedFuse(const ScriptedFuse&) = delete;
  ScriptedFuse& operator=(const ScriptedFuse&) = delete;
  // Ends the server and detaches the mount.
  ~ScriptedFuse();

  // Serves a new file system mounted at mountPoint (created when missing).
  // Returns what failed, or nothing.
  std::string start(const std::string& mountPoint, FuseScript script);
  // From now on the script holds.
  void arm();
  // Ends the server: the connection goes, and every request still open
  // fails.
  void stop();
  pid_t serverPid() const { return server_; }

 private:
  std::string mountPoint_;
  pid_t server_ = -1;
  int control_ = -1;
};

}  // namespace fshelper::e2e
