#include "fs/ensure.h"

#include "errors/sys_error.h"

namespace fshelper {

// Not built yet: fails as "function not implemented".
Result<void> EnsureDirWritable(std::string_view, std::string_view) { return fail(SysError::make(78)); }

}  // namespace fshelper
