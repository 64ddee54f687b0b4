#include "fs/disks.h"

#include "errors/sys_error.h"

namespace fshelper {

// Not built yet: fails as "function not implemented".
Result<void> Disks(bool, const Output&) { return fail(SysError::make(78)); }

}  // namespace fshelper
