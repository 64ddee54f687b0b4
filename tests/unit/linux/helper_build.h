// Whether this build starts helper processes: the build for valgrind,
// which cannot run them, makes every request in the process itself.
#pragma once

namespace fshelper::sys {

#ifdef FSHELPER_NO_HELPER_PROCESSES
inline constexpr bool kHelperProcesses = false;
#else
inline constexpr bool kHelperProcesses = true;
#endif

}  // namespace fshelper::sys
