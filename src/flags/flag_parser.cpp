/*
 * Keeps a command's flags in a map keyed by name and fills their values from the argument list.
 * Flags must be defined before parsing, because an unknown name ends it with an error.
 * parseArguments shortens its span as it consumes arguments and returns an outcome without
 * printing; parse turns that outcome into a return, or into a message and an exit. The usage text
 * is built from the same map, using the default recorded at definition rather than the current
 * value.
 */
#include "flags/flag_parser.h"

#include <array>
#include <optional>

#include "platform/process.h"
#include "text/quote.h"

namespace fshelper {

namespace {

constexpr int kFlagErrorStatus = 2;
constexpr int kHelpStatus = 0;

// The values a boolean flag accepts after "=".
std::optional<bool> parseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (const auto word : kTrue) {
    if (text == word) return true;
  }
  for (const auto word : kFalse) {
    if (text == word) return false;
  }
  // Matching is exact, so "tRUE" and the empty value of "-name=" both end here.
  return std::nullopt;
}

}  // namespace

const bool& FlagParser::addBoolFlag(std::string name, bool defaultValue, std::string usage) {
  // Map nodes do not move when others are added, so the returned reference stays valid. Defining a
  // name again overwrites the same node, and the earlier reference then sees the new value.
  Flag& flag = flags_[std::move(name)];
  flag = Flag{.kind = Kind::kBool,
              .usage = std::move(usage),
              .defaultText = defaultValue ? "true" : "false",
              .boolValue = defaultValue,
              .textValue = {}};
  return flag.boolValue;
}

const std::string& FlagParser::addTextFlag(std::string name, std::string defaultValue, std::string usage) {
  Flag& flag = flags_[std::move(name)];
  // The initializers run in order, so defaultText copies defaultValue before textValue moves from
  // it.
  flag = Flag{.kind = Kind::kText,
              .usage = std::move(usage),
              .defaultText = defaultValue,
              .boolValue = false,
              .textValue = std::move(defaultValue)};
  return flag.textValue;
}

FlagParser::ParseResult FlagParser::parseArguments(std::span<const std::string_view> arguments) {
  // Both lambdas capture the span by reference, so remaining_ gets what is left at the moment of
  // the call. It views the caller's array, which must outlive its use.
  const auto accept = [&] {
    remaining_ = arguments;
    return ParseResult{Outcome::kAccepted, {}};
  };
  const auto flagError = [&](std::string message) {
    remaining_ = arguments;
    return ParseResult{Outcome::kFlagError, std::move(message)};
  };

  while (!arguments.empty()) {
    const std::string_view argument = arguments.front();
    // A lone "-" counts as an ordinary argument and stops parsing.
    if (argument.size() < 2 || argument[0] != '-') return accept();
    std::string_view flagText = argument.substr(1);
    if (flagText[0] == '-') {
      if (argument.size() == 2) {
        arguments = arguments.subspan(1);
        return accept();
      }
      flagText.remove_prefix(1);
    }
    // Rejects forms such as "---x" and "-=x". The argument is not yet consumed here, so it stays
    // in remaining_.
    if (flagText[0] == '-' || flagText[0] == '=') {
      return flagError(std::string("bad flag syntax: ").append(argument));
    }
    arguments = arguments.subspan(1);

    std::string_view flagName = flagText;
    std::optional<std::string_view> givenValue;
    // Splits at the first "=", so "-a=b=c" gives the name "a" and the value "b=c".
    if (const auto equals = flagText.find('='); equals != std::string_view::npos) {
      flagName = flagText.substr(0, equals);
      givenValue = flagText.substr(equals + 1);
    }

    const auto found = flags_.find(flagName);
    if (found == flags_.end()) {
      // Reached only when the name is not defined, so a command may define its own help or h flag.
      if (flagName == "help" || flagName == "h") {
        remaining_ = arguments;
        return ParseResult{Outcome::kHelpRequested, {}};
      }
      return flagError(std::string("flag provided but not defined: -").append(flagName));
    }

    Flag& flag = found->second;
    if (flag.kind == Kind::kBool) {
      // A boolean flag does not take the next argument: in "-v false" it becomes true, and "false"
      // then stops parsing.
      if (!givenValue) {
        flag.boolValue = true;
        continue;
      }
      const std::optional<bool> value = parseBool(*givenValue);
      if (!value) {
        std::string message("invalid boolean value ");
        appendQuoted(message, *givenValue);
        message.append(" for -").append(flagName).append(": parse error");
        return flagError(std::move(message));
      }
      flag.boolValue = *value;
      continue;
    }

    if (givenValue) {
      flag.textValue = *givenValue;
      continue;
    }
    if (arguments.empty()) return flagError(std::string("flag needs an argument: -").append(flagName));
    // The next argument is taken whatever it looks like, even "--" or one that starts with a dash.
    flag.textValue = arguments.front();
    arguments = arguments.subspan(1);
  }
  return accept();
}

void FlagParser::parse(std::span<const std::string_view> arguments) {
  ParseResult result = parseArguments(arguments);
  switch (result.outcome) {
    case Outcome::kAccepted:
      return;
    case Outcome::kHelpRequested:
      writeUsage();
      // This call must not return, or control would run on into the flag error case.
      sys::exitProcess(kHelpStatus);
    case Outcome::kFlagError:
      result.message.push_back('\n');
      sys::writeMessage(result.message.append(usage()));
      sys::exitProcess(kFlagErrorStatus);
  }
}

std::string FlagParser::flagListing() const {
  std::string listing;
  for (const auto& [flagName, flag] : flags_) {
    // Marks where this entry begins, so its width can be measured: "  -v" is 4 bytes and "  -v
    // string" is 11.
    const std::size_t entryStart = listing.size();
    listing.append("  -").append(flagName);
    if (flag.kind == Kind::kText) listing.append(" string");
    // A one-letter boolean flag keeps its usage on the same line.
    listing.append(listing.size() - entryStart <= 4 ? "\t" : "\n    \t");
    for (const char c : flag.usage) {
      if (c == '\n') {
        listing.append("\n    \t");
      } else {
        listing.push_back(c);
      }
    }
    if (flag.kind == Kind::kText && !flag.defaultText.empty()) {
      listing.append(" (default ");
      appendQuoted(listing, flag.defaultText);
      listing.push_back(')');
    } else if (flag.kind == Kind::kBool && flag.defaultText != "false") {
      listing.append(" (default ").append(flag.defaultText).append(")");
    }
    listing.push_back('\n');
  }
  return listing;
}

std::string FlagParser::usage() const { return "Usage of " + name_ + ":\n" + flagListing(); }

void FlagParser::writeUsage() const { sys::writeMessage(usage()); }

}  // namespace fshelper
