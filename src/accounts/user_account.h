// One account of the machine, as the account lookup finds or builds it.
#pragma once

#include <string>

namespace fshelper {

struct UserAccount {
  // Decimal text exactly as its source wrote it: "+5" and "005" stay so.
  std::string UserId;
  std::string GroupId;
  std::string LoginName;
  // The part of the comment field before its first comma.
  std::string FullName;
  std::string HomeDirectory;

  bool operator==(const UserAccount&) const = default;
};

}  // namespace fshelper
