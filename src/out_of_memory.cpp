/*
 * Ends the run with a report when an allocation fails. Installing the handler keeps a view of the
 * arguments, which the handler later dumps through a static buffer before it exits.
 */
#include "out_of_memory.h"

#include <new>
#include <string_view>

#include "failure_dump.h"
#include "platform/process.h"
#include "text/chunked_text.h"

namespace fshelper {

namespace {

constexpr int kFailureStatus = 2;

// Static, so that neither allocating it nor growing the stack can fail.
char reportBuffer[1024];
std::span<char* const> runArgv;

}  // namespace

void endRunWhenMemoryRunsOut(std::span<char* const> argv) {
  runArgv = argv;
  std::set_new_handler(endRunForLackOfMemory);
}

void endRunForLackOfMemory() {
  {
    // The inner block destroys report before exitProcess, which does not return.
    ChunkedText report(reportBuffer, sys::writeMessage);
    report.append("panic: cannot allocate memory\n\n");
    const std::string_view commandStr =
        runArgv.size() >= 2 ? std::string_view(runArgv[1]) : std::string_view();
    // Skips the program name and the command: for "fshelper x a b" the arguments are a and b.
    appendRunDump(report, commandStr, runArgv.size() >= 3 ? runArgv.subspan(2) : std::span<char* const>());
    report.append("error, outermost first:\n  none: a memory allocation failed\n");
  }
  sys::exitProcess(kFailureStatus);
}

}  // namespace fshelper
