// The access ACL of a file as Linux keeps it, in the extended attribute
// system.posix_acl_access: a version word, then entries of a tag, the
// permission bits and an id, each number little-endian.
#pragma once

#include <optional>
#include <string_view>

#include "errors/error.h"
#include "platform/files.h"

namespace fshelper::sys {

inline constexpr char kAccessAclAttribute[] = "system.posix_acl_access";

// Who the ACL whose attribute value is bytes lets write, within its mask;
// nothing for an ACL of only the owner, the owning group and everyone,
// which the permission bits say in full. A value of another version or
// size fails with "invalid argument".
[[nodiscard]] Result<std::optional<AccessAcl>> parseAccessAcl(std::string_view bytes);

}  // namespace fshelper::sys
