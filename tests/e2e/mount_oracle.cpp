/*
 * Works out the expected listing in two halves that meet in one text. gatherMountFacts copies the
 * raw mount table, a NUL and a line of sizes per mount into a string; readMountFacts splits it at
 * the NUL and pairs mounts and size lines by position. Both go through decodeTable, so the two
 * halves agree on the number and order of mounts. expectedListing then writes the records as JSON,
 * and matchesListing compares that with the real output, letting marked free sizes differ.
 */
#include "mount_oracle.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace fshelper::e2e {

namespace {

// Undoes \ooo escapes, read here with stoul rather than by hand.
std::string decodeOctal(const std::string& field) {
  std::string bytes;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Since i is below the size, i + 1 is at most the size and substr cannot throw; near the end
    // it gives fewer than three characters, and the backslash is then copied as it stands.
    const std::string digits = field.substr(i + 1, 3);
    if (field[i] == '\\' && digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos &&
        digits[0] <= '3') {
      // A first digit of at most 3 keeps the value within a byte: \040 gives 32, a space, and \377
      // gives 255. The loop's own step passes the backslash, the 3 added here the digits.
      bytes.push_back(static_cast<char>(std::stoul(digits, nullptr, 8)));
      i += 3;
    } else {
      bytes.push_back(field[i]);
    }
  }
  return bytes;
}

std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  // getline reports no empty part after a final separator, so it is added here: "a,b," gives "a",
  // "b" and "". An empty text gives no parts at all.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

// One line of the table; the kernel's own lines are taken as well-formed.
OracleMount decodeLine(const std::string& line) {
  const std::vector<std::string> fields = splitAt(line, ' ');
  // The number of optional fields before the "-" varies, so it has to be searched for. Starting at
  // the seventh field keeps a "-" among the fixed ones from being taken for it, and min keeps the
  // start within a short line.
  const auto separator =
      std::find(fields.begin() + std::min<std::size_t>(6, fields.size()), fields.end(), "-");
  OracleMount mount;
  // From the separator on there must be exactly four fields: "-", type, device and super options.
  // A missing separator gives 0 and ends here too. The record is kept, not dropped, so that size
  // lines still pair up and the odd line shows in the comparison.
  if (fields.size() < 6 || fields.end() - separator != 4) {
    mount.device = "unexpected line: " + line;
    return mount;
  }
  mount.mountPoint = decodeOctal(fields[4]);
  mount.mountOptions = fields[5];
  mount.type = decodeOctal(separator[1]);
  mount.device = decodeOctal(separator[2]);
  mount.superOptions = separator[3];
  return mount;
}

std::vector<OracleMount> decodeTable(const std::string& text) {
  std::vector<OracleMount> mounts;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) mounts.push_back(decodeLine(line));
  return mounts;
}

// The length of the well-formed UTF-8 sequence at the start of bytes, or
// 0; ranges of the second byte after RFC 3629.
std::size_t sequenceLength(std::string_view bytes) {
  struct Lead {
    unsigned char first, last, secondLow, secondHigh;
    std::size_t length;
  };
  // The narrower second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
  // past U+10FFFF (F4). Lead bytes in no row, such as C0 or F5, fall through to 0.
  static constexpr Lead kLeads[] = {
      {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
      {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (const Lead& lead : kLeads) {
    // Reads the first byte unchecked, so callers must not pass an empty view.
    if (byte(0) < lead.first || byte(0) > lead.last) continue;
    if (bytes.size() < lead.length || byte(1) < lead.secondLow || byte(1) > lead.secondHigh) return 0;
    for (std::size_t i = 2; i < lead.length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return lead.length;
  }
  return 0;
}

}  // namespace

std::string gatherMountFacts() {
  std::ifstream file("/proc/self/mountinfo", std::ios::binary);
  std::stringstream table;
  table << file.rdbuf();
  std::string facts = table.str();
  // Neither a path nor an option can hold a NUL, so the first one surely ends the table.
  facts.push_back('\0');
  for (const OracleMount& mount : decodeTable(table.str())) {
    struct statvfs stats {};
    if (statvfs(mount.mountPoint.c_str(), &stats) != 0) {
      // The placeholder keeps one line per mount; without it all later sizes would move to the
      // wrong mount.
      facts += "-\n";
      continue;
    }
    // Widened to 64 bits before multiplying. With f_frsize 4096, 1024 available blocks give
    // 4194304 bytes.
    facts += std::to_string(std::uint64_t{stats.f_bavail} * stats.f_frsize) + " " +
             std::to_string(std::uint64_t{stats.f_blocks} * stats.f_frsize) + "\n";
  }
  return facts;
}

std::vector<OracleMount> readMountFacts(const std::string& facts) {
  const std::size_t end = facts.find('\0');
  if (end == std::string::npos) return {};
  std::vector<OracleMount> mounts = decodeTable(facts.substr(0, end));
  std::istringstream sizes(facts.substr(end + 1));
  for (OracleMount& mount : mounts) {
    std::string line;
    std::getline(sizes, line);
    if (line == "-") continue;
    std::istringstream(line) >> mount.freeSize >> mount.fullSize;
    mount.sized = true;
  }
  return mounts;
}

std::string expectedOptions(const OracleMount& mount) {
  const std::vector<std::string> mountList = splitAt(mount.mountOptions, ',');
  const std::vector<std::string> superList = splitAt(mount.superOptions, ',');
  const std::set<std::string> perMount(mountList.begin(), mountList.end());
  const std::set<std::string> perSuper(superList.begin(), superList.end());
  // Read-only on either level makes the mount read-only. Whole names are compared, so
  // "errors=remount-ro" does not count as "ro". For example, "rw,nodev,nosuid,relatime" with super
  // options "ro" gives "ro,nosuid,nodev": the order is the loop's, not the table's.
  std::string text = perMount.contains("ro") || perSuper.contains("ro") ? "ro" : "rw";
  if (perMount.contains("sync") || perSuper.contains("sync")) text += ",sync";
  for (const char* name : {"noexec", "nosuid", "noatime", "nodev"}) {
    if (perMount.contains(name)) text += std::string(",") + name;
  }
  return text;
}

std::string jsonString(std::string_view bytes) {
  std::string out = "\"";
  while (!bytes.empty()) {
    const unsigned char byte = static_cast<unsigned char>(bytes[0]);
    // The bytes consumed in this round; only the test for a multi-byte sequence below changes it.
    std::size_t length = 1;
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte == '\n' || byte == '\r' || byte == '\t') {
      out += byte == '\n' ? "\\n" : byte == '\r' ? "\\r" : "\\t";
    } else if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else if ((length = sequenceLength(bytes)) == 0) {
      out += "\\ufffd";
      length = 1;
    } else if (bytes.substr(0, 3) == "\xE2\x80\xA8" || bytes.substr(0, 3) == "\xE2\x80\xA9") {
      out += bytes[2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out += bytes.substr(0, length);
    }
    bytes.remove_prefix(length);
  }
  return out + "\"";
}

std::string expectedListing(const std::vector<OracleMount>& mounts, const std::string& stablePrefix) {
  if (mounts.empty()) return "null";
  std::string text = "[";
  for (const OracleMount& mount : mounts) {
    if (text.size() > 1) text += ",";
    // The added slash keeps a sibling out: with the prefix /tmp/a, /tmp/a/b is stable but /tmp/ab
    // is not.
    const bool stable = mount.mountPoint == stablePrefix || mount.mountPoint.starts_with(stablePrefix + "/");
    text += "{\"device\":" + jsonString(mount.device) + ",";
    text += stable ? "\"freeSize\":" + std::to_string(mount.freeSize) : std::string(kAnyFreeSize);
    text += ",\"fileSystem\":" + jsonString(mount.type);
    text += ",\"fullSize\":" + std::to_string(mount.fullSize);
    text += ",\"mount\":" + jsonString(mount.mountPoint);
    text += ",\"advancedInfo\":" + jsonString(expectedOptions(mount)) + "}";
  }
  return text + "]";
}

::testing::AssertionResult matchesListing(const std::string& expected, const std::string& actual) {
  // The marker without its "*", which is the part the actual text must have literally.
  const std::string_view anyFreeKey = kAnyFreeSize.substr(0, kAnyFreeSize.size() - 1);
  std::size_t e = 0;
  std::size_t a = 0;
  while (e < expected.size() && a < actual.size()) {
    if (std::string_view(expected).substr(e).starts_with(kAnyFreeSize) &&
        std::string_view(actual).substr(a).starts_with(anyFreeKey)) {
      e += kAnyFreeSize.size();
      a += anyFreeKey.size();
      // find_first_not_of gives npos when digits run to the end, which min turns into the size. At
      // least one digit is required, so an empty or negative number counts as a difference.
      const std::size_t digits = std::min(actual.find_first_not_of("0123456789", a), actual.size());
      if (digits == a) break;
      a = digits;
    } else if (expected[e] == actual[a]) {
      ++e;
      ++a;
    } else {
      break;
    }
  }
  // Both texts must be used up; one that is merely the beginning of the other does not match.
  if (e == expected.size() && a == actual.size()) return ::testing::AssertionSuccess();
  const auto around = [](const std::string& text, std::size_t at) {
    const std::size_t from = at < 120 ? 0 : at - 120;
    return text.substr(from, at - from) + " >>>" + text.substr(at, 120);
  };
  return ::testing::AssertionFailure()
         << "listings part at byte " << a << " of " << actual.size()
         << "\n  expected: " << around(expected, e) << "\n  actual:   " << around(actual, a);
}

}  // namespace fshelper::e2e
