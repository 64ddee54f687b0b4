// The kernel's own files as the known-stall checks read them (/proc, the
// mount table, fusectl), served from memory through the system-call table:
// processes with the name, state, user ids, pending signals and executable
// a test gives them, and a descriptor limit, so that a reader that holds
// two descriptors at once, or takes an unreadable table for an empty one,
// is caught.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "unit/linux/fault_injection.h"

namespace fshelper::sys {

// fusectl's f_type.
inline constexpr long kFakeFuseControlMagic = 0x65735543;

// A process as /proc shows it: by default a helper of ours given up on,
// waiting in the kernel with SIGKILL pending; each setter changes one
// thing.
struct FakeProcess {
  explicit FakeProcess(std::string processName) : name(std::move(processName)) {}
  FakeProcess& inState(char letter) {
    state = letter;
    return *this;
  }
  // "Uid:" as /proc/PID/status writes it.
  FakeProcess& withUids(std::string ids) {
    uids = std::move(ids);
    return *this;
  }
  // SigPnd and ShdPnd.
  FakeProcess& pending(std::string thread, std::string shared) {
    threadPending = std::move(thread);
    sharedPending = std::move(shared);
    return *this;
  }
  // The inode of its executable.
  FakeProcess& running(ino_t inode) {
    executable = inode;
    return *this;
  }

  std::string name;
  char state = 'D';
  // Our own by default.
  std::string uids;
  std::string threadPending = "0000000000000000";
  std::string sharedPending = "0000000000000100";
  // Ours by default.
  ino_t executable = 0;
};

class FakeKernelFiles {
 public:
  static constexpr ino_t kOurExecutable = 4242;

  // Files by path; directories by path, with the names in them.
  std::map<std::string, std::string> files;
  std::map<std::string, std::vector<std::string>> directories;
  // Directories that are fusectl's.
  std::vector<std::string> fuseControl;
  // How many descriptors may be open at once: those a process with
  // RLIMIT_NOFILE of 4 has beside its standard three.
  int mostOpen = 1;
  // An open of a path for which this gives an error number fails with it.
  std::function<int(const std::string&)> refuse = [](const std::string&) { return 0; };
  // Every path opened, in order.
  std::vector<std::string> opened;

  void addProcess(int pid, FakeProcess process) {
    const std::string dir = "/proc/" + std::to_string(pid);
    directories["/proc"].push_back(std::to_string(pid));
    files[dir + "/comm"] = process.name + "\n";
    files[dir + "/stat"] =
        std::to_string(pid) + " (" + process.name + ") " + process.state + " 1 " + std::to_string(pid) + " 0";
    const std::string uids = process.uids.empty() ? ownUids() : process.uids;
    files[dir + "/status"] = "Name:\t" + process.name + "\nState:\t" + process.state + "\nUid:\t" + uids +
                             "\nSigPnd:\t" + process.threadPending + "\nShdPnd:\t" + process.sharedPending +
                             "\n";
    executables[dir + "/exe"] = process.executable == 0 ? kOurExecutable : process.executable;
  }

  // A connection under fusectl at /sys/fs/fuse/connections.
  void addConnection(unsigned number, unsigned waiting) {
    const std::string root = "/sys/fs/fuse/connections";
    if (std::ranges::find(fuseControl, root) == fuseControl.end()) fuseControl.push_back(root);
    directories[root].push_back(std::to_string(number));
    files[root + "/" + std::to_string(number) + "/waiting"] = std::to_string(waiting) + "\n";
  }

  static std::string ownUids() {
    const std::string real = std::to_string(getuid());
    const std::string effective = std::to_string(geteuid());
    return real + "\t" + effective + "\t" + effective + "\t" + effective;
  }

  // Serves the table's calls from this for as long as the returned object
  // lives.
  struct Installed {
    explicit Installed(FakeKernelFiles& kernel) {
      current() = &kernel;
      kernel.executables["/proc/self/exe"] = kOurExecutable;
      table->open = open;
      table->read = read;
      table->close = close;
      table->getdents64 = getdents64;
      table->fstatat = fstatat;
      table->fstatfs = fstatfs;
    }
    ~Installed() { current() = nullptr; }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
    ScopedSyscalls table;
  };

 private:
  struct Open {
    std::string path;
    std::size_t at = 0;
  };

  static FakeKernelFiles*& current() {
    static FakeKernelFiles* kernel = nullptr;
    return kernel;
  }

  static int fail(int error) {
    errno = error;
    return -1;
  }

  static int open(const char* path, int flags, mode_t) {
    FakeKernelFiles& kernel = *current();
    kernel.opened.emplace_back(path);
    if (const int error = kernel.refuse(path); error != 0) return fail(error);
    if (static_cast<int>(kernel.open_.size()) >= kernel.mostOpen) return fail(EMFILE);
    const bool isDirectory = kernel.directories.contains(path) ||
                             std::ranges::find(kernel.fuseControl, path) != kernel.fuseControl.end();
    if (!isDirectory && !kernel.files.contains(path)) return fail(ENOENT);
    if ((flags & O_DIRECTORY) != 0 && !isDirectory) return fail(ENOTDIR);
    const int fd = kernel.nextFd_++;
    kernel.open_[fd] = Open{.path = path};
    return fd;
  }

  static ssize_t read(int fd, void* buffer, size_t count) {
    FakeKernelFiles& kernel = *current();
    const auto found = kernel.open_.find(fd);
    if (found == kernel.open_.end() || !kernel.files.contains(found->second.path)) return fail(EBADF);
    const std::string& text = kernel.files[found->second.path];
    const std::size_t length = std::min(count, text.size() - found->second.at);
    std::memcpy(buffer, text.data() + found->second.at, length);
    found->second.at += length;
    return static_cast<ssize_t>(length);
  }

  static int close(int fd) { return current()->open_.erase(fd) == 1 ? 0 : fail(EBADF); }

  static ssize_t getdents64(int fd, void* buffer, size_t count) {
    FakeKernelFiles& kernel = *current();
    const auto found = kernel.open_.find(fd);
    if (found == kernel.open_.end()) return fail(EBADF);
    std::vector<std::string> names = {".", ".."};
    for (const std::string& name : kernel.directories[found->second.path]) names.push_back(name);
    // One record a call: a reader must go on until the end.
    if (found->second.at >= names.size()) return 0;
    const std::string& name = names[found->second.at++];
    const std::size_t length = (offsetof(dirent64, d_name) + name.size() + 1 + 7) / 8 * 8;
    if (length > count) return fail(EINVAL);
    auto* record = static_cast<char*>(buffer);
    std::memset(record, 0, length);
    const auto recordLength = static_cast<unsigned short>(length);
    std::memcpy(record + offsetof(dirent64, d_reclen), &recordLength, sizeof recordLength);
    std::memcpy(record + offsetof(dirent64, d_name), name.c_str(), name.size() + 1);
    return static_cast<ssize_t>(length);
  }

  static int fstatat(int, const char* path, struct stat* status, int) {
    FakeKernelFiles& kernel = *current();
    const auto found = kernel.executables.find(path);
    if (found == kernel.executables.end()) return fail(ENOENT);
    *status = {};
    status->st_dev = 8;
    status->st_ino = found->second;
    return 0;
  }

  static int fstatfs(int fd, struct statfs* stats) {
    FakeKernelFiles& kernel = *current();
    const auto found = kernel.open_.find(fd);
    if (found == kernel.open_.end()) return fail(EBADF);
    *stats = {};
    const bool control =
        std::ranges::find(kernel.fuseControl, found->second.path) != kernel.fuseControl.end();
    stats->f_type = control ? kFakeFuseControlMagic : 0x62656572;
    return 0;
  }

  std::map<std::string, ino_t> executables;
  std::map<int, Open> open_;
  int nextFd_ = 1000;
};

}  // namespace fshelper::sys
