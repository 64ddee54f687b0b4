// One command of the tool: its description, its flag parser (whose name is
// the command's name) and the handler that parses the flags and runs the
// command's operation.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "flags/flag_parser.h"

namespace fshelper {

using Arguments = std::span<const std::string_view>;

struct Command {
  std::string description;
  std::unique_ptr<FlagParser> flagSet;
  std::function<Result<void>(Arguments)> run;

  const std::string& name() const { return flagSet->name(); }
};

using CommandFactory = std::function<std::unique_ptr<Command>()>;

}  // namespace fshelper
