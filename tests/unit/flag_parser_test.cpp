// Flag parsing: which arguments set which values, which end parsing, and
// which are errors or help requests.
#include "flags/flag_parser.h"

#include <gtest/gtest.h>

#include <vector>

namespace fshelper {
namespace {

using Outcome = FlagParser::Outcome;

// A parser with the flags of both result commands, so that one table covers
// text and boolean flags.
struct Parsed {
  FlagParser::ParseResult result;
  std::string dirPath;
  bool all;
  std::vector<std::string> remaining;
};

// Each call builds a new parser, so no table row sees flags set by another. The results are copied
// out because the parser and the values it holds end with this function.
Parsed parse(const std::vector<std::string_view>& arguments) {
  FlagParser parser("fs.test");
  // Bound as references because parseArguments changes the values after registration; a copy taken
  // here would keep the default.
  const std::string& dirPath = parser.addTextFlag("dirPath", "", "Filesystem path");
  const bool& all = parser.addBoolFlag("all", false, "Return all disks (eg memory)");
  // Braced initialisers are evaluated left to right, so parsing is done before dirPath and all are
  // read. With dirPath or all placed before the result, their defaults would be copied instead.
  Parsed parsed{parser.parseArguments(arguments), dirPath, all, {}};
  for (const auto argument : parser.remaining()) parsed.remaining.emplace_back(argument);
  return parsed;
}

TEST(FlagParser, AcceptedArguments) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string dirPath;
    bool all;
    std::vector<std::string> remaining;
  };
  // Parsing stops at the first argument that is no flag and leaves it and all that follows in
  // remaining: "extra", "-" and "" do so, while "--" is itself dropped. A text flag takes the next
  // argument even if it looks like a flag, so -dirPath -all sets "-all". A boolean takes a value
  // only after '=', so -all false gives true and leaves "false" over. The last setting of a flag
  // wins.
  const std::vector<Case> cases = {
      {{}, "", false, {}},
      {{"-dirPath", "/"}, "/", false, {}},
      {{"-dirPath", "/", "extra"}, "/", false, {"extra"}},
      {{"extra", "-dirPath", "/"}, "", false, {"extra", "-dirPath", "/"}},
      {{"-dirPath", "-all"}, "-all", false, {}},
      {{"-dirPath="}, "", false, {}},
      {{"-dirPath=a=b"}, "a=b", false, {}},
      {{"--dirPath=/a", "-dirPath", "/b"}, "/b", false, {}},
      {{"--", "-dirPath", "/"}, "", false, {"-dirPath", "/"}},
      {{"-all=false"}, "", false, {}},
      {{"-all=0"}, "", false, {}},
      {{"-all=F"}, "", false, {}},
      {{"-all"}, "", true, {}},
      {{"--all"}, "", true, {}},
      {{"-all=T"}, "", true, {}},
      {{"-all=1"}, "", true, {}},
      {{"-all=TRUE"}, "", true, {}},
      {{"-all=True"}, "", true, {}},
      {{"-all", "false"}, "", true, {"false"}},
      {{"-all", "-all=false"}, "", false, {}},
      {{"-", "-all"}, "", false, {"-", "-all"}},
      {{"", "-all"}, "", false, {"", "-all"}},
      {{"-dirPath", ""}, "", false, {}},
      {{"-dirPath", "a\nb\xff"}, "a\nb\xff", false, {}},
  };
  for (const Case& c : cases) {
    const Parsed parsed = parse(c.arguments);
    // The row without arguments has no first element to serve as its label.
    const std::string label = c.arguments.empty() ? "(none)" : std::string(c.arguments[0]);
    EXPECT_EQ(parsed.result.outcome, Outcome::kAccepted) << label;
    EXPECT_EQ(parsed.dirPath, c.dirPath) << label;
    EXPECT_EQ(parsed.all, c.all) << label;
    EXPECT_EQ(parsed.remaining, c.remaining) << label;
  }
}

TEST(FlagParser, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string_view> arguments;
    Outcome outcome;
    std::string message;
  };
  // The first argument that fails or asks for help decides: -all -h -x is a help request, -x -h an
  // error. Messages about an undefined flag or a missing value name it with one dash, also where
  // two were given.
  const std::vector<Case> cases = {
      {{"-x"}, Outcome::kFlagError, "flag provided but not defined: -x"},
      {{"--x=1"}, Outcome::kFlagError, "flag provided but not defined: -x"},
      {{"-H"}, Outcome::kFlagError, "flag provided but not defined: -H"},
      {{"-dirPath"}, Outcome::kFlagError, "flag needs an argument: -dirPath"},
      {{"--dirPath"}, Outcome::kFlagError, "flag needs an argument: -dirPath"},
      {{"---dirPath", "/"}, Outcome::kFlagError, "bad flag syntax: ---dirPath"},
      {{"-=x"}, Outcome::kFlagError, "bad flag syntax: -=x"},
      {{"--=x"}, Outcome::kFlagError, "bad flag syntax: --=x"},
      {{"-all=yes"}, Outcome::kFlagError, "invalid boolean value \"yes\" for -all: parse error"},
      {{"-all="}, Outcome::kFlagError, "invalid boolean value \"\" for -all: parse error"},
      {{"--all=\t"}, Outcome::kFlagError, "invalid boolean value \"\\t\" for -all: parse error"},
      {{"-h"}, Outcome::kHelpRequested, ""},
      {{"-help"}, Outcome::kHelpRequested, ""},
      {{"--help"}, Outcome::kHelpRequested, ""},
      {{"-h=1"}, Outcome::kHelpRequested, ""},
      {{"-all", "-h", "-x"}, Outcome::kHelpRequested, ""},
      {{"-x", "-h"}, Outcome::kFlagError, "flag provided but not defined: -x"},
  };
  for (const Case& c : cases) {
    const Parsed parsed = parse(c.arguments);
    // Each row here has an argument, so element 0 exists; an empty row would need the guard used
    // in the test above.
    EXPECT_EQ(parsed.result.outcome, c.outcome) << c.arguments[0];
    EXPECT_EQ(parsed.result.message, c.message) << c.arguments[0];
  }
}

TEST(FlagParser, ListingIsSortedByNameAndFormatsEachKind) {
  FlagParser parser("fs.test");
  (void)parser.addTextFlag("zeta", "", "Last\nof two lines");
  (void)parser.addBoolFlag("a", false, "One-letter boolean");
  (void)parser.addTextFlag("Mid", "x\ty", "Upper case sorts first");
  (void)parser.addBoolFlag("on", true, "Defaults to true");
  // The order is by byte value, 'M' before 'a', not by registration. The one-letter boolean has
  // its text on the same line, and a second line of text gets the same indent as the first.
  // Defaults of false and "" are left out; a text default is quoted, with its tab escaped.
  EXPECT_EQ(parser.flagListing(),
            "  -Mid string\n    \tUpper case sorts first (default \"x\\ty\")\n"
            "  -a\tOne-letter boolean\n"
            "  -on\n    \tDefaults to true (default true)\n"
            "  -zeta string\n    \tLast\n    \tof two lines\n");
  EXPECT_EQ(parser.usage(), "Usage of fs.test:\n" + parser.flagListing());
}

}  // namespace
}  // namespace fshelper
