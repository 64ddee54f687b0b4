// fshelper: answers one question about the machine's file systems per run.
//
//   fshelper COMMAND [FLAGS]
//
// Results go to standard output as one compact JSON value; everything for a
// person goes to standard error. Exit status 0 on success, 2 on failure.
#include <span>
#include <string_view>
#include <vector>

#include "command_list.h"
#include "dispatch.h"
#include "out_of_memory.h"
#include "platform/process.h"
#include "utils/output.h"

namespace {

// Without an argument vector (a caller that passed none) the tool still
// names itself in the usage listing.
constexpr std::string_view kFallbackProgramName = "fshelper";

}  // namespace

int main(int argc, char** argv) {
  fshelper::endRunWhenMemoryRunsOut(std::span<char* const>(argv, argc));
  fshelper::sys::prepareProcess();
  const fshelper::Output output;
  const std::vector<fshelper::CommandFactory> factories = fshelper::commandFactories(output);

  const std::string_view programName = argc >= 1 ? std::string_view(argv[0]) : kFallbackProgramName;
  const std::string_view commandStr = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
  std::vector<std::string_view> arguments;
  if (argc >= 3) arguments.assign(argv + 2, argv + argc);

  fshelper::execCommands(programName, factories, commandStr, arguments);
  // The end of every run goes through the platform, which knows what the
  // run leaves behind.
  fshelper::sys::exitProcess(0);
}
