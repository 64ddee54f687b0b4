// Replacing the Linux backend's raw system calls for one test.
#pragma once

#include "platform/linux/syscalls.h"

namespace fshelper::sys {

// Installs a changed table for the scope and restores the real one after.
class ScopedSyscalls {
 public:
  ScopedSyscalls() : saved_(syscalls) {}
  ~ScopedSyscalls() { syscalls = saved_; }
  ScopedSyscalls(const ScopedSyscalls&) = delete;
  ScopedSyscalls& operator=(const ScopedSyscalls&) = delete;

  Syscalls* operator->() { return &syscalls; }

 private:
  Syscalls saved_;
};

}  // namespace fshelper::sys
