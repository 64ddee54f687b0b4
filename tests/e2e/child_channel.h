// A text handed from a run's setup step, which runs in the child, back to
// the test: both share one memory file, which exec closes in the child.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace fshelper::e2e {

class ChildChannel {
 public:
  ChildChannel() : fd_(memfd_create("fshelper-oracle", MFD_CLOEXEC)) {}
  ~ChildChannel() { close(fd_); }
  ChildChannel(const ChildChannel&) = delete;
  ChildChannel& operator=(const ChildChannel&) = delete;

  // In the child: what failed, or nothing.
  std::string send(const std::string& text) const {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n <= 0) return std::string("write to the test: ") + std::strerror(errno);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // In the test, once the child has ended.
  std::string received() const {
    struct stat status {};
    if (fstat(fd_, &status) != 0) return {};
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    if (pread(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return {};
    return text;
  }

 private:
  int fd_;
};

}  // namespace fshelper::e2e
