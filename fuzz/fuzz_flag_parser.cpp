// Flag parsing against a model of the rules written out plainly: the input
// is split at NUL bytes into arguments, both parse them with a text flag and
// a boolean flag defined, and the outcome, the message, the values and the
// remaining arguments must agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flags/flag_parser.h"
#include "fuzz_check.h"
#include "text/quote.h"

namespace {

using fshelper::FlagParser;
using fshelper::fuzz::check;
using Outcome = FlagParser::Outcome;

// What the parser should report for one argument list; remaining counts the arguments left
// unconsumed.
struct ModelResult {
  Outcome outcome = Outcome::kAccepted;
  std::string message;
  std::string dirPath;
  bool all = false;
  std::size_t remaining = 0;
};

ModelResult model(const std::vector<std::string_view>& args) {
  ModelResult result;
  std::size_t i = 0;
  // Captures i by reference, so remaining depends on whether the current argument was already
  // stepped over when this is called.
  const auto finish = [&](Outcome outcome, std::string message) {
    result.outcome = outcome;
    result.message = std::move(message);
    result.remaining = args.size() - i;
    return result;
  };
  while (i < args.size()) {
    const std::string s(args[i]);
    // An empty argument, a lone "-" or a plain word ends the flags and stays among the remaining
    // arguments.
    if (s.size() < 2 || s[0] != '-') return finish(Outcome::kAccepted, "");
    std::size_t dashes = 1;
    if (s[1] == '-') {
      if (s == "--") {
        // The terminator itself is consumed: "-all", "--", "x" leaves one argument.
        ++i;
        return finish(Outcome::kAccepted, "");
      }
      dashes = 2;
    }
    std::string name = s.substr(dashes);
    // Checked before i advances, so a malformed argument such as "---x" or "-=x" still counts as
    // remaining. The name cannot be empty here, as "--" was handled above.
    if (name[0] == '-' || name[0] == '=') return finish(Outcome::kFlagError, "bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "dirPath=a=b" gives the value "a=b". "-dirPath=" has an empty
    // value but still a value, so it does not take the next argument.
    for (std::size_t j = 1; j < name.size(); ++j) {
      if (name[j] == '=') {
        value = name.substr(j + 1);
        hasValue = true;
        name.resize(j);
        break;
      }
    }
    if (name == "dirPath") {
      if (!hasValue) {
        if (i == args.size()) return finish(Outcome::kFlagError, "flag needs an argument: -dirPath");
        // The next argument is taken whatever it looks like: "-dirPath", "-all" sets the path to
        // "-all" and leaves all unset.
        value = args[i++];
      }
      result.dirPath = value;
    } else if (name == "all") {
      // A boolean flag never takes the next argument: "-all", "false" sets it to true and leaves
      // "false" remaining.
      if (!hasValue) {
        result.all = true;
      } else if (value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" ||
                 value == "True") {
        result.all = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "false" ||
                 value == "False") {
        result.all = false;
      } else {
        return finish(Outcome::kFlagError,
                      "invalid boolean value " + fshelper::quote(value) + " for -all: parse error");
      }
    } else if (name == "help" || name == "h") {
      return finish(Outcome::kHelpRequested, "");
    } else {
      // The message shows one dash and no value, however the flag was written: "--foo=1" is
      // reported as "-foo".
      return finish(Outcome::kFlagError, "flag provided but not defined: -" + name);
    }
  }
  return finish(Outcome::kAccepted, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  // Empty input means no arguments, while a single NUL byte means two empty ones.
  if (!input.empty()) {
    std::size_t start = 0;
    for (std::size_t end; (end = input.find('\0', start)) != std::string_view::npos; start = end + 1) {
      args.push_back(input.substr(start, end - start));
    }
    args.push_back(input.substr(start));
  }

  FlagParser parser("fs.fuzz");
  // Both flags are held by reference, so after parsing they show the parsed values.
  const std::string& dirPath = parser.addTextFlag("dirPath", "", "Filesystem path");
  const bool& all = parser.addBoolFlag("all", false, "Return all disks (eg memory)");
  const FlagParser::ParseResult result = parser.parseArguments(args);
  const ModelResult expected = model(args);

  check(result.outcome == expected.outcome, "outcome agrees with the model");
  check(result.message == expected.message, "message agrees with the model");
  check(parser.remaining().size() == expected.remaining, "remaining arguments agree with the model");
  // Values are compared only on success; after an error or a help request the flags set so far are
  // not checked.
  if (result.outcome == Outcome::kAccepted) {
    check(dirPath == expected.dirPath, "text value agrees with the model");
    check(all == expected.all, "boolean value agrees with the model");
    if (!parser.remaining().empty()) {
      // Compares addresses, not text: with five arguments and two remaining, the view must start
      // at args.data() + 3. This needs args to stay unchanged after parsing.
      check(parser.remaining().data() == args.data() + (args.size() - expected.remaining),
            "remaining arguments are the tail of the input");
    }
  }
  return 0;
}
