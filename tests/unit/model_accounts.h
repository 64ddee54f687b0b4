// The accounts of the tests that run fs.ensureDirWritable on the in-memory
// file system: root, alice (the user directories go to) and bob, both in
// group team, each with a private group.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "accounts/group_members.h"
#include "errors/login_not_found_error.h"
#include "model_files.h"

namespace fshelper::test {

inline constexpr std::uint32_t kRoot = 0;
inline constexpr std::uint32_t kAlice = 4242;
inline constexpr std::uint32_t kBob = 4343;
inline constexpr std::uint32_t kTeam = 5000;
inline const Credentials kRootUser{kRoot, {kRoot}};
inline const Credentials kAliceUser{kAlice, {kAlice, kTeam}};
inline const Credentials kBobUser{kBob, {kBob, kTeam}};

class FixedGroups final : public GroupMembers {
 public:
  const std::vector<std::uint32_t>* usersIn(std::uint32_t gid) override {
    const auto found = users_.find(gid);
    return found == users_.end() ? nullptr : &found->second;
  }

 private:
  std::map<std::uint32_t, std::vector<std::uint32_t>> users_{
      {kRoot, {kRoot}}, {kAlice, {kAlice}}, {kBob, {kBob}}, {kTeam, {kAlice, kBob}}};
};

inline Result<std::int64_t> uidByLogin(std::string_view login) {
  if (login == "alice") return kAlice;
  if (login == "bob") return kBob;
  if (login == "root") return kRoot;
  return fail(LoginNotFoundError::make(login));
}

}  // namespace fshelper::test
