// Small files and directories of the kernel's own file systems (procfs,
// fusectl), read through the system-call table with one descriptor at a
// time: each is opened, read and closed before the next is opened, and a
// directory is listed whole into memory before any file in it is opened.
// So a process with a single descriptor to spare (RLIMIT_NOFILE of 4) still
// reads them, and one with none is told so rather than shown nothing.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string_view>

namespace fshelper::sys {

// Up to buffer's size of the file at path: its text, or the error number
// of the open or read that failed.
std::expected<std::string_view, int> readKernelFile(const char* path, std::span<char> buffer);

// Calls each with the names in the open directory fd but "." and "..",
// until it returns false; 0, or the error number of the listing.
int readDirectory(int fd, const std::function<bool(std::string_view)>& each);

// Calls each with every name in the directory at path but "." and "..",
// once the directory is closed again; 0, or the error number of the open
// or listing that failed (each is then not called at all).
int listKernelDirectory(const char* path, const std::function<void(std::string_view)>& each);

}  // namespace fshelper::sys
