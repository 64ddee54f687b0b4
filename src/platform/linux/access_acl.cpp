/*
 * Gathers the entries that grant writing and the mask's write bit apart in one pass, and combines
 * them only after the last entry, so the result does not depend on where the mask stands.
 */
#include "platform/linux/access_acl.h"

#include <cstdint>

#include "errors/sys_error.h"

namespace fshelper::sys {

namespace {

// The values of linux/posix_acl.h and linux/posix_acl_xattr.h.
constexpr std::uint32_t kVersion = 2;
constexpr std::uint16_t kNamedUser = 0x02;
constexpr std::uint16_t kOwningGroup = 0x04;
constexpr std::uint16_t kNamedGroup = 0x08;
constexpr std::uint16_t kMask = 0x10;
constexpr std::uint16_t kWrite = 0x02;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;

// Takes the highest byte first, so the bytes 02 01 give 0x0102; at + size must lie within bytes.
std::uint32_t littleEndian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

Result<std::optional<AccessAcl>> parseAccessAcl(std::string_view bytes) {
  // The length is tested first, which keeps the version and entry reads in bounds: 28 bytes are
  // the header and three entries.
  if (bytes.size() < kHeaderSize || (bytes.size() - kHeaderSize) % kEntrySize != 0 ||
      littleEndian(bytes, 0, 4) != kVersion) {
    return fail(SysError::make(errc::kInvalidArgument));
  }
  AccessAcl acl;
  bool extended = false;
  // Stays true without a mask entry, so nothing is then withheld.
  bool maskWrites = true;
  bool owningGroupWrites = false;
  for (std::size_t at = kHeaderSize; at < bytes.size(); at += kEntrySize) {
    const auto tag = static_cast<std::uint16_t>(littleEndian(bytes, at, 2));
    const bool writes = (littleEndian(bytes, at + 2, 2) & kWrite) != 0;
    const std::uint32_t id = littleEndian(bytes, at + 4, 4);
    switch (tag) {
      case kNamedUser:
        extended = true;
        if (writes) acl.users.push_back(id);
        break;
      case kNamedGroup:
        extended = true;
        if (writes) acl.groups.push_back(id);
        break;
      case kMask:
        extended = true;
        maskWrites = writes;
        break;
      case kOwningGroup:
        owningGroupWrites = writes;
        break;
      default:
        break;
    }
  }
  // A mask entry alone counts as extended and gives an AccessAcl, perhaps an empty one, not
  // nothing.
  if (!extended) return std::nullopt;
  // The mask bounds every entry but the owner's and everyone's.
  if (!maskWrites) return AccessAcl{};
  acl.owningGroup = owningGroupWrites;
  return acl;
}

}  // namespace fshelper::sys
