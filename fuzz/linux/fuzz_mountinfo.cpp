// The mount table parser: lines are independent of each other, every
// record's texts are fields of its own line with the octal escapes undone,
// in the places the line format gives them, and spaces in the super-block
// options never cost a line its record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/linux/mountinfo.h"

namespace {

using fshelper::fuzz::check;
using fshelper::sys::MountRecord;
using fshelper::sys::parseMountInfo;

// \ooo (first digit 0 to 3) is one byte; every other byte stands for itself.
std::string unescapeModel(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() + 0 && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(separator, start)) != std::string_view::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

bool hasOption(std::string_view options, std::string_view option) {
  for (const std::string_view candidate : split(options, ',')) {
    if (candidate == option) return true;
  }
  return false;
}

bool startsWithAccessMode(std::string_view options) {
  const std::string_view first = options.substr(0, options.find(','));
  return first == "rw" || first == "ro";
}

void checkRecordAgainstLine(const MountRecord& record, std::string_view line) {
  const std::vector<std::string_view> fields = split(line, ' ');
  check(fields.size() >= 10, "a record comes from a line of at least ten fields");
  check(record.mountPoint == unescapeModel(fields[4]), "the mount point is the fifth field");
  std::size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  check(separator + 3 < fields.size(), "three fields follow the first separator after the sixth field");
  check(record.typeName == unescapeModel(fields[separator + 1]), "the type follows the separator");
  check(record.device == unescapeModel(fields[separator + 2]), "the source follows the type");
  const std::string_view mountOptions = fields[5];
  // The super-block options run to the end of the line, spaces included.
  std::string_view superOptions = line;
  for (std::size_t i = 0; i < separator + 3; ++i) superOptions.remove_prefix(fields[i].size() + 1);
  const bool generic = startsWithAccessMode(superOptions);
  const bool readOnly = hasOption(mountOptions, "ro") || (generic && hasOption(superOptions, "ro"));
  check(((record.flags & 0x1) != 0) == readOnly, "read-only from either option field");
  const bool sync = hasOption(mountOptions, "sync") || (generic && hasOption(superOptions, "sync"));
  check(((record.flags & 0x2) != 0) == sync, "sync from either option field");
  check(((record.flags & 0x8) != 0) == hasOption(mountOptions, "nosuid"), "nosuid from the mount options");
}

// The same line with an option holding spaces added to its super-block
// options gives the same record.
void checkExtraSpacesInSuperOptions(const MountRecord& record, std::string_view line) {
  std::string widened(line);
  widened.append(",x= a  b ");
  const std::vector<MountRecord> records = parseMountInfo(widened);
  check(records.size() == 1, "a line with extra spaces in its super options is still listed");
  check(records[0] == record, "extra spaces in the super options change nothing else");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The parser unescapes in place and its records point into what it parsed.
  std::string wholeText(text);
  const std::vector<MountRecord> whole = parseMountInfo(wholeText);

  std::vector<MountRecord> lineByLine;
  std::vector<std::string> lineTexts;
  const std::vector<std::string_view> lines = split(text, '\n');
  lineTexts.reserve(lines.size());
  for (const std::string_view line : lines) {
    const std::vector<MountRecord> records = parseMountInfo(lineTexts.emplace_back(line));
    check(records.size() <= 1, "a line gives at most one record");
    for (const MountRecord& record : records) {
      checkRecordAgainstLine(record, line);
      checkExtraSpacesInSuperOptions(record, line);
      lineByLine.push_back(record);
    }
  }
  check(whole == lineByLine, "each line is parsed on its own");
  return 0;
}
