/*
 * Feeds mountinfo text, a saved table and hand-written lines, through parseMountInfo and compares
 * the records it returns with expected ones, in order. The tests go through the fixture's parse(),
 * which stores the text before parsing, because the records are views into it. They cover a whole
 * table, field splitting and octal escapes, the flags merged from the two option fields, odd lines
 * that still give a record, and broken lines that give none. Device numbers are compared for the
 * saved table alone; elsewhere they are zeroed first.
 */
#include "platform/linux/mountinfo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "text/quote.h"

namespace fshelper::sys {

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// MountRecord's namespace and outside the unnamed one below. std::hex sticks to a stream, hence
// the std::dec before the device numbers: the root of the saved table ends in "flags 0x0 device
// 259:2".
void PrintTo(const MountRecord& record, std::ostream* os) {
  std::string text;
  // The three texts are quoted because they may hold spaces themselves, as "/media/ann/My Disk"
  // does, and would otherwise run into each other.
  appendQuoted(text, record.device);
  text.push_back(' ');
  appendQuoted(text, record.mountPoint);
  text.push_back(' ');
  appendQuoted(text, record.typeName);
  *os << text << " flags 0x" << std::hex << record.flags << std::dec << " device " << record.deviceMajor
      << ":" << record.deviceMinor;
}

namespace {

using namespace mountflag;
using namespace std::string_literals;
using namespace std::string_view_literals;
using Records = std::vector<MountRecord>;

constexpr std::uint32_t kNoneOfThem = 0;

// The parser undoes escapes where they stand, and its records point into
// the text: each test keeps the text it parsed.
class ParseMountInfo : public ::testing::Test {
 protected:
  // The records, their device numbers left out but where asked for.
  Records parse(std::string text, bool withDeviceNumbers = false) {
    // The text must reach its final place before it is parsed. Each string has its own heap
    // allocation because a growing vector moves its elements: a short string keeps its characters
    // inside the object, so views into it would dangle after the next parse() if the vector held
    // the strings directly.
    texts_.push_back(std::make_unique<std::string>(std::move(text)));
    Records records = parseMountInfo(*texts_.back());
    // Expected records that name no device numbers hold zeros there, so the parsed ones are zeroed
    // to compare equal.
    if (!withDeviceNumbers) {
      for (MountRecord& record : records) record.deviceMajor = record.deviceMinor = 0;
    }
    return records;
  }

 private:
  // Grows with each parse() and is freed with the fixture, which GoogleTest makes anew for each
  // test; records from any earlier call in the same test therefore stay valid.
  std::vector<std::unique_ptr<std::string>> texts_;
};

TEST_F(ParseMountInfo, RealTable) {
  std::ifstream file(FSHELPER_TEST_DATA "/mountinfo_desktop", std::ios::binary);
  // Stops here when the file cannot be opened; going on would compare an empty table and report
  // every record as missing.
  ASSERT_TRUE(file) << "fixture missing";
  std::stringstream text;
  text << file.rdbuf();
  // Vector equality checks number and order too, so this list follows the file line by line.
  // "udev" appears twice, with different mount points, flags and device numbers, and both must be
  // kept.
  const Records expected = {
      {"sysfs", "/sys", "sysfs", kNoSuid | kNoDev | kNoExec, 0, 21},
      {"proc", "/proc", "proc", kNoSuid | kNoDev | kNoExec, 0, 22},
      {"udev", "/dev", "devtmpfs", kNoSuid, 0, 5},
      {"/dev/nvme0n1p2", "/", "ext4", kNoneOfThem, 259, 2},
      {"cgroup2", "/sys/fs/cgroup", "cgroup2", kNoSuid | kNoDev | kNoExec, 0, 26},
      {"systemd-1", "/proc/sys/fs/binfmt_misc", "autofs", kNoneOfThem, 0, 35},
      {"/dev/nvme0n1p1", "/boot/efi", "vfat", kNoneOfThem, 259, 1},
      {"nsfs", "/run/netns/blue", "nsfs", kNoneOfThem, 0, 4},
      {"/dev/sdb1", "/media/ann/My Disk", "fuseblk", kNoSuid | kNoDev, 0, 58},
      {"ann@host:/srv/data", "/home/ann/remote", "fuse.sshfs", kNoSuid | kNoDev, 0, 61},
      {"overlay", "/var/lib/docker/overlay2/5f1c/merged", "overlay", kNoneOfThem, 0, 70},
      {"udev", "/snap/app/x1/dev/null", "devtmpfs", kReadOnly | kNoSuid | kNoExec, 0, 80},
      {"/dev/loop3", "/snap/core22/1380", "squashfs", kReadOnly | kNoDev, 7, 3},
      // The last line has no newline.
      {"tmpfs", "/mnt/last", "tmpfs", kNoAtime | kSynchronous, 0, 95},
  };
  EXPECT_EQ(parse(text.str(), true), expected);
}

TEST_F(ParseMountInfo, FieldsAndEscapes) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Records expected;
  };
  // An escape is a backslash and three octal digits that fit a byte: \043 is 4*8+3 = 35, '#', and
  // \377 is 255, the largest. \400 would be 256, \8 is no octal digit and \12 has two digits, so
  // those stay as written. The sv suffix on the expected mount point keeps its final NUL byte,
  // which a conversion from a plain literal would drop.
  const Case cases[] = {
      {"optional fields, none to several",
       "1 0 0:1 / / rw - tmpfs a rw\n"
       "2 1 0:2 / /b rw shared:1 master:2 propagate_from:2 unbindable - tmpfs b rw\n",
       {{"a", "/", "tmpfs", 0}, {"b", "/b", "tmpfs", 0}}},
      {"the four escapes the kernel writes",
       R"(3 1 0:3 / /a\040b\011c\012d\134e rw - tmpfs s\040r\011c\012x\134 rw)",
       {{"s r\tc\nx\\", "/a b\tc\nd\\e", "tmpfs", 0}}},
      {"any byte as an octal escape, invalid UTF-8 kept",
       R"(4 1 0:4 / /\303\251t\303\251\043\377\000 rw - tmpfs \342\200\250 rw)",
       {{"\xE2\x80\xA8", "/\xC3\xA9t\xC3\xA9#\xFF\0"sv, "tmpfs", 0}}},
      {"a backslash without three octal digits stays",
       R"(5 1 0:5 / /x\8\400\12 rw - tmpfs \\ rw)",
       {{"\\\\", "/x\\8\\400\\12", "tmpfs", 0}}},
      {"an empty source shows as two spaces",
       "6 1 0:6 / /e rw - tmpfs  rw,size=4k",
       {{"", "/e", "tmpfs", 0}}},
      {"a FUSE subtype is escaped too",
       R"(7 1 0:7 / /f rw - fuse.my\040fs user@host:/d rw)",
       {{"user@host:/d", "/f", "fuse.my fs", 0}}},
      {"order kept, duplicates kept",
       "8 1 0:8 / /same rw - tmpfs lower rw\n9 1 0:9 / /other rw - tmpfs x rw\n"
       "10 8 0:10 / /same rw - tmpfs upper rw\n11 1 0:8 / /same rw - tmpfs lower rw\n",
       {{"lower", "/same", "tmpfs", 0},
        {"x", "/other", "tmpfs", 0},
        {"upper", "/same", "tmpfs", 0},
        {"lower", "/same", "tmpfs", 0}}},
      {"empty text", "", {}},
  };
  // The copy gives the parser writable text, as the cases are views of string literals.
  for (const Case& c : cases) EXPECT_EQ(parse(std::string(c.text)), c.expected) << c.name;
}

// Read-only and synchronous may come from either field and are merged; the other flags count in
// the per-mount field alone.
TEST_F(ParseMountInfo, FlagsFromBothOptionFields) {
  struct Case {
    std::string_view mountOptions;
    std::string_view superOptions;
    std::uint32_t flags;
  };
  // Options are matched whole: errors=remount-ro sets no read-only flag and sync=1 no synchronous
  // one. In the lowerdir=/a b,sync case the super options must run on past the space to the end of
  // the line, or sync would be lost.
  const Case cases[] = {
      {"rw", "rw", 0},
      {"ro", "ro", kReadOnly},
      {"rw", "ro", kReadOnly},  // a read-only super block under a read-write bind
      {"ro", "rw", kReadOnly},
      {"rw,nosuid,nodev,noexec,noatime", "rw", kNoSuid | kNoDev | kNoExec | kNoAtime},
      {"ro,nosuid,nodev,noexec,noatime", "ro,sync",
       kReadOnly | kSynchronous | kNoSuid | kNoDev | kNoExec | kNoAtime},
      {"rw", "rw,sync", kSynchronous},
      {"rw,sync", "rw", kSynchronous},
      // Options without a flag of their own.
      {"rw,relatime,nodiratime,nosymfollow", "rw,dirsync,mand,lazytime", 0},
      // Only the generic super-block options count, and only whole ones.
      {"rw", "rw,nosuid,nodev,noexec,noatime,errors=remount-ro,sync=1,rox", 0},
      {"rw,nosuidx,xnodev,noexec=1", "rw", 0},
      // A value with spaces does not hide the options after it.
      {"rw", "rw,lowerdir=/a b,sync", kSynchronous},
  };
  for (const Case& c : cases) {
    // The first pair gives "1 0 0:1 / /m rw - tmpfs t rw", without a newline at its end.
    const std::string line =
        "1 0 0:1 / /m " + std::string(c.mountOptions) + " - tmpfs t " + std::string(c.superOptions);
    const Records records = parse(line);
    // Guards the index below; a failure ends the test and leaves the later cases unrun.
    ASSERT_EQ(records.size(), 1u) << line;
    EXPECT_EQ(records[0].flags, c.flags) << line;
  }
}

// Lines that can be read are listed, whatever else is odd about them.
TEST_F(ParseMountInfo, OddLinesAreReadLeniently) {
  struct Case {
    std::string_view name;
    std::string_view line;
    MountRecord expected;
  };
  // Super options count when their first option is exactly rw or ro. "errors=remount-ro,ro,sync"
  // does not qualify, so its ro and sync are ignored and the flags come from the per-mount field;
  // "ro " with a trailing space fails the same way. Per-mount options need no such start:
  // "relatime,nosuid" still gives kNoSuid. A backslash at the end of a field begins no escape and
  // is kept.
  const Case cases[] = {
      {"9p under WSL2 prints aname= with its spaces",
       R"(1243 1180 0:85 / /Docker/host rw,noatime - 9p drvfs rw,dirsync,aname=drvfs;path=C:\Program Files\Docker\Docker\resources;symlinkroot=/mnt/,mmap,access=client,msize=262144,trans=virtio)",
       {"drvfs", "/Docker/host", "9p", kNoAtime}},
      {"overlayfs printing lowerdir= unescaped",
       "88 1 0:50 / /merged rw,relatime - overlay overlay rw,lowerdir=/lower dir,upperdir=/u,workdir=/w",
       {"overlay", "/merged", "overlay", kNoneOfThem}},
      {"old cifs printing unc=, read-only super block",
       R"(90 1 0:51 / /share rw - cifs //srv/my\040share ro,unc=\\srv\my share,username=ann)",
       {"//srv/my share", "/share", "cifs", kReadOnly}},
      {"super options of the file system's own only",
       "91 1 0:52 / /m ro - ext3 d errors=remount-ro,ro,sync",
       {"d", "/m", "ext3", kReadOnly}},
      {"super options without rw or ro count for nothing",
       "91 1 0:52 / /m rw - ext3 d errors=remount-ro,ro,sync",
       {"d", "/m", "ext3", kNoneOfThem}},
      {"empty super options", "92 1 0:53 / /m ro,nosuid - ext3 d ", {"d", "/m", "ext3", kReadOnly | kNoSuid}},
      {"trailing space after the super options",
       "93 1 0:54 / /m rw - ext3 d ro ",
       {"d", "/m", "ext3", kNoneOfThem}},
      {"an empty optional field",
       "94 1 0:55 / /m rw shared:1  - ext3 d rw,sync",
       {"d", "/m", "ext3", kSynchronous}},
      {"optional fields of any form",
       "95 1 0:56 / /m rw x=1 [y] - ext3 d rw",
       {"d", "/m", "ext3", kNoneOfThem}},
      {"per-mount options without rw or ro",
       "96 1 0:57 / /m relatime,nosuid - ext3 d rw",
       {"d", "/m", "ext3", kNoSuid}},
      {"an empty type", "97 1 0:58 / /m rw -  d rw", {"d", "/m", "", kNoneOfThem}},
      {"trailing backslashes",
       R"(98 1 0:59 / /m\ rw - cifs \\srv\share\ rw,unc=\\srv\share\)",
       {R"(\\srv\share\)", R"(/m\)", "cifs", kNoneOfThem}},
  };
  // Comparing with a list of one also catches a line that yields no record or more than one.
  for (const Case& c : cases) EXPECT_EQ(parse(std::string(c.line)), Records{c.expected}) << c.name;
}

// A line that cannot be read is dropped whole, and only that line.
TEST_F(ParseMountInfo, UnreadableLinesAreSkipped) {
  // Numbers must be plain decimal digits through to the end of their field: "x", "-1", a missing
  // minor and "0x1" each drop the line. In "/m -" the dash takes the place of the per-mount
  // options, which leaves no separator.
  const std::string_view unreadable[] = {
      "",
      "garbage",
      "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 ext3 /dev/root rw",  // no separator
      "36 35 98:0 /mnt1 /mnt/parent rw - ext3 /dev/root",                    // super options missing
      "36 35 98:0 /mnt1 /mnt/parent rw - ext3",                              // source missing
      "36 35 98:0 / /m -",                                                   // per-mount options missing
      "36 35 98:0 / /m rw,rel",                                              // cut short
      "x 35 98:0 / /m rw - ext3 d rw",
      "36 -1 98:0 / /m rw - ext3 d rw",
      "36 35 98 / /m rw - ext3 d rw",
      "36 35 98: / /m rw - ext3 d rw",
      "36 35 98:0x1 / /m rw - ext3 d rw",
  };
  // The unreadable line goes between two good ones, so a parser that stops early loses the second
  // and one that swallows a newline damages it. Their flags differ, so a mix-up of the neighbours'
  // options would show as well.
  const std::string before = "1 0 0:1 / /before ro - tmpfs b rw\n";
  const std::string after = "2 0 0:2 / /after rw - tmpfs a rw,sync";
  const Records expected = {{"b", "/before", "tmpfs", kReadOnly}, {"a", "/after", "tmpfs", kSynchronous}};
  for (const std::string_view line : unreadable) {
    EXPECT_EQ(parse(before + std::string(line) + "\n" + after), expected) << "line: " << line;
  }
}

}  // namespace
}  // namespace fshelper::sys
