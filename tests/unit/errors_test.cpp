// Error texts, alone and nested.
#include <gtest/gtest.h>

#include "errors/login_not_found_error.h"
#include "errors/number_parse_error.h"
#include "errors/path_op_error.h"
#include "errors/refused_error.h"
#include "errors/sys_error.h"
#include "errors/wrapped_error.h"

namespace fshelper {
namespace {

// A code outside the table falls back to "errno" and its number. The cases sit on both edges: 0
// and 106 have no entry, while 1 and 105 do.
TEST(SysError, TextsByCode) {
  struct Case {
    // Wide enough for the largest case, 2^64-1 where unsigned long has 64 bits; its text shows
    // that the code isn't narrowed on the way.
    unsigned long code;
    std::string_view text;
  };
  // The numbers are those of macOS, not Linux: 35 is "resource temporarily unavailable" here,
  // where Linux uses 11.
  const Case cases[] = {
      {0, "errno 0"},
      {1, "operation not permitted"},
      {2, "no such file or directory"},
      {35, "resource temporarily unavailable"},
      {63, "file name too long"},
      {69, "disc quota exceeded"},
      {95, "EMULTIHOP (Reserved)"},
      {105, "previous owner died"},
      {106, "errno 106"},
      {18446744073709551615ul, "errno 18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(SysError::make(c.code)->text(), c.text) << c.code;
  // A platform code without a counterpart shows its own number, also where
  // that number has an entry in the table.
  EXPECT_EQ(SysError::makeUnmapped(44)->text(), "errno 44");
}

// In formatError, %s takes a plain text and %w an error, whose whole text goes in its place.
TEST(ErrorTexts, NestingShowsEachLevelOnceOutermostFirst) {
  // Built from the inside out: code 13 gives "permission denied", and PathOpError puts the
  // operation and the path before it.
  const ErrorRef mkdirFailed = PathOpError::make("mkdir", "/a/b", SysError::make(13));
  EXPECT_EQ(formatError("can't create dir %s: %w", "/a/b/c", mkdirFailed)->text(),
            "can't create dir /a/b/c: mkdir /a/b: permission denied");
  // An empty path keeps the space before it, hence "mkdir :".
  EXPECT_EQ(PathOpError::make("mkdir", "", SysError::make(2))->text(), "mkdir : no such file or directory");
  // The name appears twice because both levels mention it, not because a level is repeated.
  EXPECT_EQ(formatError("user %s not found. %w", "bob", LoginNotFoundError::make("bob"))->text(),
            "user bob not found. user: unknown user bob");
  // Inserted texts are taken as they are: no placeholder inside them is expanded.
  EXPECT_EQ(formatError("user %s not found. %w", "%w\n\"\xff", LoginNotFoundError::make(""))->text(),
            "user %w\n\"\xff not found. user: unknown user ");
}

// Unlike the texts inserted above, the input is escaped: a tab becomes \t and the byte 0xff
// becomes \xff, both as visible characters.
TEST(ErrorTexts, NumberParseErrorQuotesItsInput) {
  EXPECT_EQ(NumberParseError::make("accounts.parseDecimalInt", "abc", kInvalidSyntax)->text(),
            "accounts.parseDecimalInt: parsing \"abc\": invalid syntax");
  EXPECT_EQ(NumberParseError::make("p", "1\t\xff", kValueOutOfRange)->text(),
            "p: parsing \"1\\t\\xff\": value out of range");
}

// Each factory has its own sentence, and Arranger supplies the subject: a uid, any member of a
// group, or anyone.
TEST(ErrorTexts, RefusalsNameTheEntryWhoCouldHavePutItThereAndWhoseItIs) {
  struct Case {
    ErrorRef error;
    std::string_view text;
  };
  // Mind the argument order: for directories the owner's uid follows the path, while for links it
  // comes last and belongs to the directory the link leads to.
  const Case cases[] = {
      {RefusedError::directoryPlacedByAnother("/srv/shared/alice", 4343, Arranger::group(5000)),
       "not using directory /srv/shared/alice: it is owned by uid 4343 and any member of group 5000 could "
       "have "
       "put it there"},
      {RefusedError::directoryPlacedByAnother("a/b", 0, Arranger::user(4242)),
       "not using directory a/b: it is owned by uid 0 and uid 4242 could have put it there"},
      {RefusedError::directoryPlacedThroughAcl("/srv/x/y", 4343, Arranger::user(4242), "/srv/x"),
       "not using directory /srv/x/y: it is owned by uid 4343 and the access ACL of /srv/x lets uid 4242 put "
       "it "
       "there"},
      {RefusedError::linkPlacedFromAbove("/srv/pub/d/l", Arranger::anyone(), "/srv/pub", 0),
       "not following symbolic link /srv/pub/d/l: anyone may rename entries of /srv/pub above it, and it "
       "leads "
       "to a directory owned by uid 0"},
      {RefusedError::linkPlacedThroughAcl("/srv/x/l", Arranger::group(7), "/srv/x", 4242),
       "not following symbolic link /srv/x/l: the access ACL of /srv/x lets any member of group 7 write "
       "there, "
       "and it leads to a directory owned by uid 4242"},
      {RefusedError::linkOnProc("/proc/12/fd/3"),
       "not following symbolic link /proc/12/fd/3: it lies on the proc file system, whose links stand for "
       "what "
       "a process holds, not for a path"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error->text(), c.text);
}

}  // namespace
}  // namespace fshelper
