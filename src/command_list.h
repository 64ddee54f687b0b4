// The factories of the tool's commands, in the order they are listed.
#pragma once

#include <vector>

#include "command.h"
#include "utils/output.h"

namespace fshelper {

std::vector<CommandFactory> commandFactories(const Output& output);

}  // namespace fshelper
