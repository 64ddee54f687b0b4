// The end of a run whose memory has run out.
//
// Wherever an allocation fails, the run ends as a failed command does: the
// failure line "panic: cannot allocate memory" and a dump on standard error,
// nothing on standard output, exit status 2; never an abort. The report is
// built in a fixed buffer, since nothing more can be allocated.
#pragma once

#include <span>

namespace fshelper {

// Installs the end for the rest of the run; the dump names the command and
// the arguments of argv (the process's argument vector, kept by reference).
// Call it first: from then on, every failed allocation ends here.
void endRunWhenMemoryRunsOut(std::span<char* const> argv);

// What the installed end does; exposed for tests.
[[noreturn]] void endRunForLackOfMemory();

}  // namespace fshelper
