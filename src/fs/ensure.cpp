#include "fs/ensure.h"

#include <vector>

#include "errors/path_op_error.h"
#include "errors/sys_error.h"
#include "errors/wrapped_error.h"
#include "fs/utils/access_unix.h"
#include "platform/files.h"

namespace fshelper {

namespace {

// Creates one directory whose parent exists.
Result<void> createDir(std::string_view path, std::uint32_t mode) {
  const Result<void> made = sys::makeDirectory(path, mode);
  if (made) return {};
  // A failed mkdir may still leave a directory at the path: another process
  // made it in the meantime, or the path names an existing directory in a
  // form that mkdir refuses, such as a final "." element. lstat, so that a
  // link is not mistaken for the directory it points to.
  if (const Result<sys::FileKind> kind = sys::linkKind(path); kind && *kind == sys::FileKind::kDirectory)
    return {};
  return fail(PathOpError::make("mkdir", path, made.error()));
}

}  // namespace

std::optional<std::string_view> parentToCreate(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t elementStart = end;
  while (elementStart > 0 && path[elementStart - 1] != '/') --elementStart;
  // elementStart - 1 is the slash before the last element; one at index 0
  // leaves the root, which exists.
  if (elementStart <= 1) return std::nullopt;
  return path.substr(0, elementStart - 1);
}

Result<void> createDirWithParents(std::string_view path, std::uint32_t mode) {
  // Walk up to the first ancestor that exists, then create downwards. A
  // loop rather than recursion: a path of tens of thousands of elements
  // must fail cleanly, not exhaust the stack.
  std::vector<std::size_t> missingLengths;
  std::optional<std::string_view> current = path;
  while (current) {
    if (const Result<sys::FileKind> kind = sys::fileKind(*current)) {
      if (*kind == sys::FileKind::kDirectory) break;
      return fail(PathOpError::make("mkdir", *current, SysError::make(errc::kNotDirectory)));
    }
    missingLengths.push_back(current->size());
    current = parentToCreate(*current);
  }
  // Every parent is a prefix of path, so a length names it.
  for (auto length = missingLengths.rbegin(); length != missingLengths.rend(); ++length) {
    if (Result<void> made = createDir(path.substr(0, *length), mode); !made) return made;
  }
  return {};
}

Result<void> EnsureDirWritable(std::string_view dirPath, std::string_view userName) {
  if (Result<void> created = createDirWithParents(dirPath, kDirMode); !created) {
    return fail(formatError("can't create dir %s: %w", dirPath, created.error()));
  }
  if (userName.empty()) return {};
  return GrantWriteAccess(dirPath, userName);
}

}  // namespace fshelper
