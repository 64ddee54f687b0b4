// The parser of one command's flags.
//
// Flags are -name, --name, -name=value and, for text flags, -name value.
// Parsing stops at the first argument that is not a flag, or after "--".
// A flag error or a request for help is reported on standard error together
// with the command's usage, and ends the process (status 2 or 0): this is the
// one place besides the dispatcher that ends a run.
//
//   FlagParser flags("fs.usage");
//   const std::string& dirPath = flags.addTextFlag("dirPath", "", "Filesystem path");
//   flags.parse(arguments);  // returns only when the arguments were accepted
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace fshelper {

class FlagParser {
 public:
  explicit FlagParser(std::string name) : name_(std::move(name)) {}
  FlagParser(const FlagParser&) = delete;
  FlagParser& operator=(const FlagParser&) = delete;

  // Each definition gives a reference to the flag's value, which holds the
  // default until parsing sets it and lives as long as the parser.
  const bool& addBoolFlag(std::string name, bool defaultValue, std::string usage);
  const std::string& addTextFlag(std::string name, std::string defaultValue, std::string usage);

  enum class Outcome { kAccepted, kHelpRequested, kFlagError };
  struct ParseResult {
    Outcome outcome;
    // For a flag error, the message line without its newline.
    std::string message;
  };

  // Reads the arguments into the flags' values without reporting anything.
  ParseResult parseArguments(std::span<const std::string_view> arguments);

  // parseArguments, then the report and the end of the process for a flag
  // error (status 2) or a help request (status 0).
  void parse(std::span<const std::string_view> arguments);

  // One entry per flag, in byte order of the names.
  std::string flagListing() const;
  // "Usage of NAME:\n" and the flag listing.
  std::string usage() const;
  void writeUsage() const;

  const std::string& name() const { return name_; }
  // The arguments that parsing did not consume.
  std::span<const std::string_view> remaining() const { return remaining_; }

 private:
  enum class Kind { kBool, kText };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defaultText;
    bool boolValue = false;
    std::string textValue;
  };

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::span<const std::string_view> remaining_;
};

}  // namespace fshelper
