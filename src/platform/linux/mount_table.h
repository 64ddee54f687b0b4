// The calling process's mount table, read from procfs in parts, each part
// parsed as soon as it has come.
#pragma once

#include <span>

#include "errors/error.h"
#include "platform/file_systems.h"

namespace fshelper::sys {

// Told of the records of each part as it has been parsed. Their texts stay
// where they are until the table is destroyed, even while more is read.
struct RecordsListener {
  void (*onRecords)(void* context, std::span<const MountRecord> records);
  void* context;
};

// Reads the whole table. The error is always a SysError; a failed read is
// not repeated on EINTR.
[[nodiscard]] Result<MountTable> readMountTable(RecordsListener listener);

}  // namespace fshelper::sys
