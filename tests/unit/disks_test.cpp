/*
 * Fixes the exact text made from mount flags and from disk records. The flags become a
 * comma-separated list of options, and a DiskInfo becomes a JSON object whose advancedInfo holds
 * that same list for its Opts. Whole strings are compared, so a changed order of names or keys
 * fails as well.
 */
#include "fs/disks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_systems.h"
#include "utils/json.h"

namespace fshelper {
namespace {

using namespace sys::mountflag;

TEST(OptionsText, NamesSetFlagsInTableOrder) {
  struct Case {
    std::uint32_t flags;
    std::string_view text;
  };
  // Has to hold every flag that has a name: its complement is expected to give a bare "rw", and
  // all 32 bits the same text as this set.
  constexpr std::uint32_t kAllNamed = kReadOnly | kSynchronous | kNoExec | kNoSuid | kNoDev | kUnion |
                                      kAsync | kDontBrowse | kAutomounted | kJournaled | kMultiLabel |
                                      kNoAtime;
  const Case cases[] = {
      {0, "rw"},
      {kReadOnly, "ro"},
      {kReadOnly | kNoSuid | kNoDev | kJournaled, "ro,nosuid,journaled,nodev"},
      {kReadOnly | kNoSuid | kNoDev | kNoExec | kNoAtime | kSynchronous,
       "ro,sync,noexec,nosuid,noatime,nodev"},
      {kNoDev, "rw,nodev"},
      {kAllNamed,
       "ro,sync,noexec,nosuid,union,async,nobrowse,automounted,journaled,multilabel,noatime,nodev"},
      // Bits without a name add nothing.
      {0x1000, "rw"},
      {~kAllNamed, "rw"},
      {~std::uint32_t{0},
       "ro,sync,noexec,nosuid,union,async,nobrowse,automounted,journaled,multilabel,noatime,nodev"},
      {kDontBrowse | kJournaled, "rw,nobrowse,journaled"},
  };
  for (const Case& c : cases) EXPECT_EQ(optionsText(c.flags), c.text) << std::hex << "0x" << c.flags;
}

TEST(DiskInfo, KeysInDeclarationOrder) {
  const DiskInfo info{
      .Device = "/dev/disk3s5",
      .FreeSize = 212339384320,
      .Fstype = "apfs",
      .FullSize = 494384795648,
      .Mountpoint = "/System/Volumes/Data",
      .Opts = MountOptions{kDontBrowse | kJournaled},
  };
  // Keys need not match the field names: Fstype is written as fileSystem, Mountpoint as mount and
  // Opts as advancedInfo.
  const std::string object =
      R"({"device":"/dev/disk3s5","freeSize":212339384320,"fileSystem":"apfs","fullSize":494384795648,)"
      R"("mount":"/System/Volumes/Data","advancedInfo":"rw,nobrowse,journaled"})";
  EXPECT_EQ(json::serialize(std::vector<DiskInfo>{info, info}), "[" + object + "," + object + "]");

  // Built element by element, the list reads the same; unstarted, it is null.
  json::ListText list;
  EXPECT_EQ(list.text(), "null");
  list.append(info);
  // Asking for the text gives a closed array without ending the list: the next append still goes
  // inside the brackets.
  EXPECT_EQ(list.text(), "[" + object + "]");
  list.append(info);
  EXPECT_EQ(list.text(), "[" + object + "," + object + "]");
}

}  // namespace
}  // namespace fshelper
