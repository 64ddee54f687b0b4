/*
 * Builds the tool's three file system commands. Each builder registers flags on a new FlagParser,
 * keeps references to their values, and stores a handler that parses the arguments and then passes
 * the values to the operation. commandFactories wraps the builders, so a command is made only when
 * its factory is called.
 */
#include "command_list.h"

#include "fs/disks.h"
#include "fs/ensure.h"
#include "fs/usage.h"

namespace fshelper {

namespace {

std::unique_ptr<Command> newDisksCommand(const Output& output) {
  auto flags = std::make_unique<FlagParser>("fs.disks");
  const bool& all = flags->addBoolFlag("all", false, "Return all disks (eg memory)");
  // Taken before flags is moved from. The move hands over the pointer while the parser stays where
  // it is on the heap, so the handler's reference holds as long as the command does.
  FlagParser& parser = *flags;
  return std::make_unique<Command>(Command{
      .description = "Return all partitions",
      .flagSet = std::move(flags),
      .run =
          [&parser, &all, &output](Arguments arguments) {
            parser.parse(arguments);
            return Disks(all, output);
          },
  });
}

std::unique_ptr<Command> newEnsureDirWritableCommand() {
  auto flags = std::make_unique<FlagParser>("fs.ensureDirWritable");
  const std::string& path = flags->addTextFlag("path", "", "Directory path");
  const std::string& username = flags->addTextFlag("username", "", "Directory owner");
  FlagParser& parser = *flags;
  return std::make_unique<Command>(Command{
      .description = "Ensure dir exists and writable for user",
      .flagSet = std::move(flags),
      .run =
          [&parser, &path, &username](Arguments arguments) {
            // Parsing has to come first: path and username refer to the flags' values, which hold
            // their defaults until then.
            parser.parse(arguments);
            return EnsureDirWritable(path, username);
          },
  });
}

std::unique_ptr<Command> newUsageCommand(const Output& output) {
  auto flags = std::make_unique<FlagParser>("fs.usage");
  const std::string& dirPath = flags->addTextFlag("dirPath", "", "Filesystem path");
  FlagParser& parser = *flags;
  return std::make_unique<Command>(Command{
      .description = "Return filesystem usage info",
      .flagSet = std::move(flags),
      .run =
          [&parser, &dirPath, &output](Arguments arguments) {
            parser.parse(arguments);
            return Usage(dirPath, output);
          },
  });
}

}  // namespace

// The factories and the commands they make hold output by reference, so it must outlive them.
std::vector<CommandFactory> commandFactories(const Output& output) {
  return {
      [&output] { return newDisksCommand(output); },
      [] { return newEnsureDirWritableCommand(); },
      [&output] { return newUsageCommand(output); },
  };
}

}  // namespace fshelper
