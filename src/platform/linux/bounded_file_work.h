// What the file calls tell bounded file work as they go: the call about to
// be made, which names where the work stopped should it never come back.
#pragma once

#include "platform/files.h"

namespace fshelper::sys {

// Records call as the one the running bounded work is in; does nothing
// outside bounded work.
void noteFileCall(FileCall call);

}  // namespace fshelper::sys
