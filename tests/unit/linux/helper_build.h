// Whether this build starts helper processes: every build does; the one for
// valgrind makes only helpers with memory of their own.
#pragma once

namespace fshelper::sys {

inline constexpr bool kHelperProcesses = true;

#ifdef FSHELPER_FORKED_HELPERS_ONLY
inline constexpr bool kSharedMemoryHelpers = false;
#else
inline constexpr bool kSharedMemoryHelpers = true;
#endif

}  // namespace fshelper::sys
