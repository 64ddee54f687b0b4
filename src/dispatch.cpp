/*
 * Runs one command per process and turns its failure into a report. execCommands() builds the
 * commands from their factories, picks one by name, with help as the fallback, and runs it. Help
 * writes usageListing(). A failed Result goes through failureReport(), which walks the chain of
 * causes, and the process then exits with kFailureStatus.
 */
#include "dispatch.h"

#include <vector>

#include "failure_dump.h"
#include "platform/process.h"

namespace fshelper {

namespace {

constexpr int kFailureStatus = 2;

// "getFsSizes" out of a full signature such as
// "fshelper::Result<...> fshelper::getFsSizes(std::string_view)".
std::string_view shortFunctionName(std::string_view signature) {
  // The parameter list is cut off first, since it may hold spaces and "::" that the searches from
  // the end would hit. Without a parenthesis, substr() keeps the whole signature.
  const std::size_t paren = signature.find('(');
  std::string_view name = signature.substr(0, paren);
  if (const std::size_t space = name.rfind(' '); space != std::string_view::npos)
    name.remove_prefix(space + 1);
  if (const std::size_t scope = name.rfind("::"); scope != std::string_view::npos)
    name.remove_prefix(scope + 2);
  return name;
}

// The file name from the source tree's root on, whatever the build path.
std::string_view sourceFileName(std::string_view path) {
  // The last "/src/" counts: "/home/src/tool/src/dispatch.cpp" gives "src/dispatch.cpp". A path
  // without one stays whole.
  if (const std::size_t src = path.rfind("/src/"); src != std::string_view::npos) path.remove_prefix(src + 1);
  return path;
}

}  // namespace

std::string usageListing(std::string_view programName, std::span<const std::unique_ptr<Command>> commands) {
  std::string listing("Usage: ");
  listing.append(programName).append(" COMMAND [ARGUMENTS]\nCommands:\n\n");
  for (const auto& command : commands) {
    listing.append(command->name()).append(" ").append(command->description).append("\n");
    listing.append(command->flagSet->flagListing()).append("\n");
  }
  return listing;
}

std::string failureReport(const Error& error, std::string_view commandStr, Arguments arguments) {
  std::string report("panic: ");
  report.append(error.text()).append("\n\n");
  appendRunDump(report, commandStr, arguments);
  report.append("error, outermost first:\n");
  // The raw pointers stay valid because each wrapping error owns a reference to its cause.
  for (const Error* level = &error; level != nullptr; level = level->cause()) {
    const std::source_location& where = level->where();
    report.append("  ").append(level->kind()).append(" made in ");
    report.append(shortFunctionName(where.function_name())).append(" at ");
    report.append(sourceFileName(where.file_name())).push_back(':');
    appendNumber(report, where.line());
    report.push_back('\n');
  }
  return report;
}

void execCommands(std::string_view programName, std::span<const CommandFactory> commandFactories,
                  std::string_view commandStr, Arguments arguments) {
  std::vector<std::unique_ptr<Command>> commands;
  commands.reserve(commandFactories.size());

  // The help command is not listed and never parses its arguments.
  Command help{
      .description = "Help",
      .flagSet = std::make_unique<FlagParser>(""),
      .run = [&](Arguments) -> Result<void> {
        // The list is captured by reference and read only when help runs, after the loop below has
        // filled it.
        sys::writeMessage(usageListing(programName, commands));
        return {};
      },
  };
  Command* activeCommand = &help;
  // Every command is built, also after a match.
  for (const CommandFactory& factory : commandFactories) {
    commands.push_back(factory());
    // The pointer is to the heap object, so it survives growth of the vector. If two commands
    // share a name, the later one runs.
    if (commands.back()->name() == commandStr) activeCommand = commands.back().get();
  }

  Result<void> outcome = activeCommand->run(arguments);
  if (outcome) return;
  sys::writeMessage(failureReport(*outcome.error(), commandStr, arguments));
  sys::exitProcess(kFailureStatus);
}

}  // namespace fshelper
