// Selecting and running the one command of a run.
#pragma once

#include <span>
#include <string_view>

#include "command.h"

namespace fshelper {

// Builds every command, runs the one named commandStr (the help command
// when no name matches) and returns when it succeeds. A failed command
// ends the process here with the failure line and status 2.
void execCommands(std::string_view programName, std::span<const CommandFactory> commandFactories,
                  std::string_view commandStr, Arguments arguments);

// The listing of all commands that the help command writes.
std::string usageListing(std::string_view programName, std::span<const std::unique_ptr<Command>> commands);

// The text written to standard error when a command fails: the failure line,
// an empty line, and a dump for the person reading it.
std::string failureReport(const Error& error, std::string_view commandStr, Arguments arguments);

}  // namespace fshelper
