/*
 * Serves a tiny fixed file system over the raw FUSE protocol from a forked child, so that a test
 * can decide when its answers stop. Starting it opens the device, mounts it and forks; the child
 * then loops in poll over the device and a control pipe. Each request is decoded and its reply is
 * sent, queued with a due time or dropped, as the script says. Replies go out at once until a byte
 * on the pipe arms the script, which leaves time to mount things beneath first. Stopping kills the
 * child, which takes the connection down with it.
 */
#include "scripted_fuse.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "support.h"

namespace fshelper::e2e {

namespace {

// Node 1 is the protocol's root (FUSE_ROOT_ID), so these start at 2.
constexpr std::uint64_t kCachedNode = 2;
constexpr std::uint64_t kFreshNode = 3;
constexpr std::uint64_t kFileNode = 4;
constexpr std::uint64_t kLongValid = 3600;

std::int64_t nowMs() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// A finished reply held until due, a time on the clock of nowMs().
struct Reply {
  std::int64_t due;
  std::vector<char> bytes;
};

class Server {
 public:
  Server(int device, int control, FuseScript script) : device_(device), control_(control), script_(script) {}

  [[noreturn]] void run() {
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
      // Once deaf, the device's place in the poll set becomes -1, which poll ignores; the control
      // pipe is still watched.
      const bool reading = !(armed_ && script_.answer == FuseAnswer::kStopReading);
      pollfd fds[2] = {{control_, POLLIN, 0}, {reading ? device_ : -1, POLLIN, 0}};
      // -1 waits without end; queued replies shorten it to the nearest due time: with 1000 ms and
      // 300 ms to go, poll sleeps 300 ms.
      std::int64_t timeout = -1;
      for (const Reply& reply : late_) {
        const std::int64_t wait = std::max<std::int64_t>(0, reply.due - nowMs());
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
      if (poll(fds, 2, static_cast<int>(timeout)) < 0 && errno != EINTR) _exit(1);
      if ((fds[0].revents & POLLIN) != 0) {
        char byte = 0;
        // End of file means that no process holds the write end any more, so the server leaves
        // too.
        if (read(control_, &byte, 1) <= 0) _exit(0);
        armed_ = true;
      }
      sendDue();
      if ((fds[1].revents & (POLLERR | POLLHUP)) != 0) _exit(0);
      if ((fds[1].revents & POLLIN) == 0) continue;
      const ssize_t n = read(device_, buffer.data(), buffer.size());
      if (n < 0 && errno == ENODEV) _exit(0);
      // Also covers a failed read, where n is -1: the loop polls again.
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;
      handle(buffer.data());
    }
  }

 private:
  void handle(const char* request) {
    fuse_in_header in{};
    std::memcpy(&in, request, sizeof in);
    const char* body = request + sizeof in;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        // Kernels differ in how long this body is: the shorter length is copied, and fields not
        // sent stay zero.
        std::memcpy(&init, body, sizeof init < in.len - sizeof in ? sizeof init : in.len - sizeof in);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = init.max_readahead;
        out.max_write = 4096;
        out.time_gran = 1;
        out.max_background = 64;
        out.congestion_threshold = 48;
        // Sent directly, past the script: without this handshake no other request would be served.
        send(in.unique, 0, &out, sizeof out);
        return;
      }
      case FUSE_LOOKUP: {
        const std::string name(body);
        // A nodeid left at 0 with a validity time is a cacheable "no such name"; an ENOENT reply
        // would not be cached.
        fuse_entry_out out{};
        // Any other name is missing, and the kernel may trust that for an
        // hour too.
        out.entry_valid = kLongValid;
        if (in.nodeid == FUSE_ROOT_ID && (name == "cached" || name == "fresh" || name == "passwd")) {
          out.nodeid = name == "cached" ? kCachedNode : name == "fresh" ? kFreshNode : kFileNode;
          out.generation = 1;
          out.entry_valid = name == "fresh" ? 0 : kLongValid;
          out.attr_valid = kLongValid;
          fillAttributes(out.attr, out.nodeid);
        }
        answer(in.unique, 0, &out, sizeof out);
        return;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr_valid = kLongValid;
        fillAttributes(out.attr, in.nodeid);
        answer(in.unique, 0, &out, sizeof out);
        return;
      }
      case FUSE_OPEN: {
        const fuse_open_out out{};
        answer(in.unique, 0, &out, sizeof out);
        return;
      }
      case FUSE_READ: {
        fuse_read_in read{};
        std::memcpy(&read, body, sizeof read);
        const std::string_view content = kFuseFileContent;
        // Clamped to the 30 bytes of content: offset 10 gives the last 20, and offset 4096 gives
        // 0, which reads as end of file.
        const std::size_t from = std::min<std::size_t>(read.offset, content.size());
        const std::size_t size = std::min<std::size_t>(read.size, content.size() - from);
        answer(in.unique, 0, content.data() + from, size);
        return;
      }
      case FUSE_FLUSH:
      case FUSE_RELEASE:
        answer(in.unique, 0, nullptr, 0);
        return;
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.blocks = 1000;
        out.st.bfree = 500;
        out.st.bavail = 250;
        out.st.bsize = 4096;
        out.st.frsize = 4096;
        out.st.namelen = 255;
        answer(in.unique, 0, &out, sizeof out);
        return;
      }
      case FUSE_INTERRUPT:
        // Sent even when the script withholds answers; the interrupted request itself stays open.
        if (script_.refusesInterrupts) send(in.unique, -ENOSYS, nullptr, 0);
        return;
      // The protocol expects no reply to these.
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
        return;
      default:
        // Goes through the script as well, so once armed an unsupported call stalls like any
        // other.
        answer(in.unique, -ENOSYS, nullptr, 0);
    }
  }

  static void fillAttributes(fuse_attr& attr, std::uint64_t node) {
    attr.ino = node;
    attr.mode = node == kFileNode ? S_IFREG | 0644 : S_IFDIR | 0755;
    attr.nlink = node == kFileNode ? 1 : 2;
    attr.size = node == kFileNode ? kFuseFileContent.size() : 0;
    attr.blksize = 4096;
  }

  // Answers as the script says.
  void answer(std::uint64_t unique, int error, const void* body, std::size_t size) {
    // The two answers not named here, kNever and kStopReading, drop the reply and leave the caller
    // waiting.
    if (!armed_ || script_.answer == FuseAnswer::kAtOnce) {
      send(unique, error, body, size);
    } else if (script_.answer == FuseAnswer::kLate) {
      // Encoded now, because body may point at a local of handle() that is gone by the due time.
      late_.push_back(Reply{nowMs() + script_.lateMilliseconds, encode(unique, error, body, size)});
    }
  }

  static std::vector<char> encode(std::uint64_t unique, int error, const void* body, std::size_t size) {
    fuse_out_header out{};
    // The kernel checks this length against the bytes written. An error carries the 16-byte header
    // alone; a 30-byte read makes 46.
    out.len = static_cast<std::uint32_t>(sizeof out + (error == 0 ? size : 0));
    out.error = error;
    out.unique = unique;
    std::vector<char> bytes(out.len);
    std::memcpy(bytes.data(), &out, sizeof out);
    if (error == 0 && size > 0) std::memcpy(bytes.data() + sizeof out, body, size);
    return bytes;
  }

  void send(std::uint64_t unique, int error, const void* body, std::size_t size) {
    // Header and body go in a single write, since the device takes each write as one whole reply.
    const std::vector<char> bytes = encode(unique, error, body, size);
    // A request the kernel has given up on is refused with ENOENT; that is
    // no fault of the server.
    (void)!write(device_, bytes.data(), bytes.size());
  }

  void sendDue() {
    const std::int64_t now = nowMs();
    for (auto it = late_.begin(); it != late_.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      (void)!write(device_, it->bytes.data(), it->bytes.size());
      it = late_.erase(it);
    }
  }

  int device_;
  int control_;
  FuseScript script_;
  bool armed_ = false;
  std::vector<Reply> late_;
};

}  // namespace

std::string ScriptedFuse::start(const std::string& mountPoint, FuseScript script) {
  if (mkdir(mountPoint.c_str(), 0755) != 0 && errno != EEXIST) return errnoText("mkdir " + mountPoint);
  const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) return errnoText("open /dev/fuse");
  int control[2];
  if (pipe2(control, O_CLOEXEC) != 0) {
    const std::string problem = errnoText("pipe");
    close(device);
    return problem;
  }
  // Mounted before the server starts: a device polled before its mount
  // reports an error, and the server would end at once.
  const std::string options =
      "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  // rootmode is octal, 40000 being a directory; allow_other admits users other than the mounting
  // one.
  if (mount("scripted", mountPoint.c_str(), "fuse.scripted", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    const std::string problem = errnoText("mount fuse on " + mountPoint);
    close(device);
    close(control[0]);
    close(control[1]);
    return problem;
  }
  // Recorded before the fork, so the destructor detaches the mount even if the fork fails.
  mountPoint_ = mountPoint;
  server_ = fork();
  // Taken before the closes below can change errno.
  const std::string forkProblem = server_ < 0 ? errnoText("fork") : std::string();
  if (server_ == 0) {
    // The child's own copy of the write end would keep it from ever seeing end of file.
    close(control[1]);
    Server(device, control[0], script).run();
  }
  close(control[0]);
  control_ = control[1];
  // The server holds the only descriptor of the connection: when it ends,
  // the connection ends.
  close(device);
  return forkProblem;
}

void ScriptedFuse::arm() {
  // Returns before the server has read the byte, so a caller must allow a moment before relying on
  // the script.
  if (control_ >= 0) (void)!write(control_, "a", 1);
}

void ScriptedFuse::stop() {
  // The guard matters: kill with -1 would signal every process it may. Resetting both fields makes
  // a second call harmless.
  if (server_ > 0) {
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = -1;
  }
  if (control_ >= 0) close(control_);
  control_ = -1;
}

ScriptedFuse::~ScriptedFuse() {
  stop();
  // Detaching works even while mounts beneath or stuck processes keep the file system busy.
  if (!mountPoint_.empty()) umount2(mountPoint_.c_str(), MNT_DETACH);
}

}  // namespace fshelper::e2e
