// The account file search and the lookup by login name, on fixture files.
#include "accounts/account_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "accounts/current_account.h"
#include "accounts/lookup.h"
#include "error_text.h"
#include "scratch_dir.h"

namespace fshelper {
namespace {

// FSHELPER_TEST_DATA has to expand to a string literal, since the file name is joined to it by
// literal concatenation. The tests below depend on the fixture's lines and on their order.
const std::string kOddFile = FSHELPER_TEST_DATA "/passwd_odd";

// The braces fill UserAccount by position, and all five values are strings, so two swapped
// arguments would still compile and only show as a failed comparison.
UserAccount account(std::string uid, std::string gid, std::string login, std::string fullName,
                    std::string home) {
  return {std::move(uid), std::move(gid), std::move(login), std::move(fullName), std::move(home)};
}

using test::ScratchDir;

TEST(SearchAccountFile, FindsTheFirstValidLineOfAFixture) {
  struct Case {
    // Counted from 1: the cases use 1 for the login and 3 for the user id.
    int fieldNumber;
    std::string text;
    std::optional<UserAccount> account;
  };
  // An empty optional stands for a search that succeeded and found nothing, which is not the same
  // as a failed one. Ids are matched as text: "5" finds neither the line with "+5" nor the one
  // with "005", while "005" finds the latter.
  const Case cases[] = {
      {1, "root", account("0", "0", "root", "root", "/root")},
      {3, "0", account("0", "0", "root", "root", "/root")},
      {1, "Root", std::nullopt},
      // Directives, an empty login, and lines with bad ids or too few colons.
      {1, "+nisuser", std::nullopt},
      {1, "nisuser", std::nullopt},
      {1, "-excluded", std::nullopt},
      {1, "+", std::nullopt},
      {1, "", std::nullopt},
      {3, "1005", std::nullopt},
      {1, "badgid", std::nullopt},
      {1, "huge", std::nullopt},
      {1, "spaceid", std::nullopt},
      {1, "fewcolons", std::nullopt},
      {1, "#hidden", std::nullopt},
      {1, "hidden", std::nullopt},
      // An invalid line gives way to a later valid one; of two valid, the first wins.
      {1, "badid", account("1008", "100", "badid", "Later Valid", "/home/badid")},
      {1, "twice", account("1006", "100", "twice", "First Twice", "/home/twice1")},
      {1, "shell", account("1013", "100", "shell", "", "/home/shell")},
      {1, "neg", account("-2", "-2", "neg", "", "/home/neg")},
      {1, "plus", account("+5", "100", "plus", "", "/home/plus")},
      {3, "5", std::nullopt},
      {3, "005", account("005", "100", "zeros", "", "/home/zeros")},
      {1, "spaced", account("1009", "100", "spaced", "", "/home/spaced")},
      {1, "nbsp", account("1010", "100", "nbsp", "", "/home/nbsp")},
      {1, "ideo", account("1011", "100", "ideo", "", "/home/ideo")},
      {1, "crlf", account("1012", "100", "crlf", "Carriage", "/home/crlf")},
      {1, "crlfshort", account("1016", "100", "crlfshort", "", "/home/crlfshort")},
      {1, "last", account("1015", "100", "last", "", "/home/last")},
  };
  for (const Case& c : cases) {
    const Result<std::optional<UserAccount>> found = searchAccountFile(kOddFile, c.fieldNumber, c.text);
    // Has to come before the dereference below, which is undefined on a failed result. A failure
    // here ends the test, while a mismatch in the EXPECT lets the remaining cases run.
    ASSERT_TRUE(found.has_value()) << errorText(found);
    EXPECT_EQ(*found, c.account) << "field " << c.fieldNumber << " = \"" << c.text << "\"";
  }
}

TEST(SearchAccountFile, ReadsLinesLongerThanItsReads) {
  const ScratchDir scratch;
  // The first line carries a shell of 1,048,576 bytes; the second starts with 100,000 spaces and a
  // U+3000 space, and has no newline at its end. The literal is split before "after" because a hex
  // escape takes in every hex digit that follows: the "af" would become part of \x80.
  const std::string file = scratch.write("passwd", "big:x:1:1::/home/big:" + std::string(1 << 20, 's') +
                                                       "\n" + std::string(100000, ' ') + "\xE3\x80\x80" +
                                                       "after:x:2:2::/home/after:/bin/sh");
  const Result<std::optional<UserAccount>> big = searchAccountFile(file, 1, "big");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(*big, account("1", "1", "big", "", "/home/big"));
  // Finding uid 2 means getting past the whole first line and then trimming the long run of white
  // space before the login.
  const Result<std::optional<UserAccount>> after = searchAccountFile(file, 3, "2");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, account("2", "2", "after", "", "/home/after"));
}

TEST(SearchAccountFile, ReportsOpenAndReadFailuresOnThePath) {
  const ScratchDir scratch;
  const std::string missing = scratch.path() + "/missing";
  const Result<std::optional<UserAccount>> notThere = searchAccountFile(missing, 1, "root");
  ASSERT_FALSE(notThere.has_value());
  EXPECT_EQ(errorText(notThere), "open " + missing + ": no such file or directory");

  // A directory can be opened for reading and fails only at the first read, so the message names
  // "read" here and "open" above.
  const Result<std::optional<UserAccount>> directory = searchAccountFile(scratch.path(), 1, "root");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(errorText(directory), "read " + scratch.path() + ": is a directory");
}

TEST(LookupAccount, TriesTheCurrentAccountThenTheFile) {
  // The fixture has no such login, as the search without a current account shows further down, so
  // a hit on "ghost" can only come from this account.
  const UserAccount ghost = account("4242", "4242", "ghost", "", "/home/ghost");
  const Result<UserAccount> current = lookupAccountIn(ghost, kOddFile, "ghost");
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(*current, ghost);

  // The current account is compared exactly; anything else goes to the file.
  const Result<UserAccount> fromFile = lookupAccountIn(ghost, kOddFile, "twice");
  ASSERT_TRUE(fromFile.has_value());
  EXPECT_EQ(fromFile->UserId, "1006");
  // A name differing in case or by a trailing space is unknown, and the message repeats it
  // unchanged; for the empty name it ends in the space after "user".
  for (const std::string name : {"Ghost", "ghost ", "", "nobody-here"}) {
    const Result<UserAccount> unknown = lookupAccountIn(ghost, kOddFile, name);
    ASSERT_FALSE(unknown.has_value()) << name;
    EXPECT_EQ(errorText(unknown), "user: unknown user " + name);
  }
  const Result<UserAccount> noCurrent = lookupAccountIn(std::nullopt, kOddFile, "ghost");
  ASSERT_FALSE(noCurrent.has_value());
  EXPECT_EQ(errorText(noCurrent), "user: unknown user ghost");

  // The file's failure is the lookup's, unless the current account answers first.
  const ScratchDir scratch;
  EXPECT_TRUE(lookupAccountIn(ghost, scratch.path() + "/missing", "ghost").has_value());
  // The read failure comes through with its own text and is not turned into "unknown user".
  const Result<UserAccount> unreadable = lookupAccountIn(ghost, scratch.path(), "root");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(errorText(unreadable), "read " + scratch.path() + ": is a directory");
}

// Sets or unsets an environment variable for the life of the object.
class EnvironmentOverride {
 public:
  EnvironmentOverride(const char* name, const char* value) : name_(name) {
    // Copied before the variable is changed, because setenv and unsetenv may invalidate the
    // pointer that getenv gave.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value unsets the variable, while "" sets it to an empty text; the tests below need
    // both.
    value != nullptr ? setenv(name, value, 1) : unsetenv(name);
  }
  // An empty old_ means that the variable was not set before, so it is unset again; one that was
  // set to "" gets "" back.
  ~EnvironmentOverride() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AccountOfProcess, TakesTheLineForTheRealUidElseTheEnvironment) {
  const ScratchDir scratch;
  const std::string uid = std::to_string(getuid());
  const std::string gid = std::to_string(getgid());
  // The first line's uid is the process's with a 1 added, such as 10001 for 1000, so a comparison
  // by prefix would wrongly take "other".
  const std::string withLine =
      scratch.write("with", "other:x:" + uid + "1:1::/o:\nme:x:" + uid + ":77:Me:/home/me:\n");
  const std::string withoutLine = scratch.write("without", "other:x:" + uid + "1:1::/o:\n");
  const EnvironmentOverride user("USER", "envuser");
  {
    const EnvironmentOverride home("HOME", "/home/env");
    // The matching line wins although USER and HOME are set, and its group id 77 is taken instead
    // of the process's own.
    EXPECT_EQ(accountOfProcess(withLine), account(uid, "77", "me", "Me", "/home/me"));
    EXPECT_EQ(accountOfProcess(withoutLine), account(uid, gid, "envuser", "", "/home/env"));
    // A file that cannot be opened counts as one without a matching line: the environment answers
    // and no error comes out.
    EXPECT_EQ(accountOfProcess(scratch.path() + "/missing"), account(uid, gid, "envuser", "", "/home/env"));
  }
  {
    const EnvironmentOverride home("HOME", "");
    EXPECT_EQ(accountOfProcess(withoutLine), std::nullopt);
  }
  {
    const EnvironmentOverride home("HOME", nullptr);
    EXPECT_EQ(accountOfProcess(withoutLine), std::nullopt);
  }
  const EnvironmentOverride home("HOME", "/home/env");
  // Covers the override of USER made above. Destruction in reverse order puts "envuser" back first
  // and then the value from before the test.
  const EnvironmentOverride noUser("USER", "");
  EXPECT_EQ(accountOfProcess(withoutLine), std::nullopt);
}

}  // namespace
}  // namespace fshelper
