// What fs.ensureDirWritable refuses to use as root: a symbolic link it does
// not follow, or a directory it does not step into, make a directory in or
// hand over, because someone other than root could have put it where it is.
//
// Every text names the entry as the path reached it, who could have put it
// there and whose it is or where it leads. The forms, after the entry:
//
// Links, "not following symbolic link L: " and then
//   "it is owned by uid N and leads to a directory owned by uid M"
//   "it lies in a directory owned by uid N, who may move it, and leads to a
//    directory owned by uid M"
//   "it lies in a directory that group G may write, so any member of that
//    group may have put it there"
//   "it lies in a directory that everyone may write, so anyone may have put
//    it there"
//   "it is owned by uid N and lies in a sticky world-writable directory
//    owned by uid M, where only the links of the directory's owner or of the
//    running user are followed"
//   "WHO may rename entries of D above it, and it leads to a directory owned
//    by uid M"
//   "the access ACL of D lets WHO write there, and it leads to a directory
//    owned by uid M"
//   "it lies on the proc file system, whose links stand for what a process
//    holds, not for a path"
// Directories, "not using directory E: " and then
//   "it is owned by uid V and WHO could have put it there"
//   "it is owned by uid V and the access ACL of D lets WHO put it there"
// where WHO is "uid N", "any member of group G" or "anyone". Where a group
// counts as anyone because fshelper could not learn all its members, the
// text ends with why, in parentheses: "(its members may also come from
// ldap, which fshelper does not read)".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace fshelper {

// Someone who could have arranged an entry, as a refusal names them.
struct Arranger {
  enum class Kind : std::uint8_t { kUser, kGroup, kAnyone };
  Kind kind = Kind::kAnyone;
  // The uid or gid; nothing for anyone.
  std::uint32_t id = 0;
  // For a group whose members could not all be learnt: why, said for a
  // person; empty otherwise. It must last as long as the arranger.
  std::string_view unknownMembers;

  static Arranger user(std::uint32_t uid) { return {Kind::kUser, uid, {}}; }
  static Arranger group(std::uint32_t gid, std::string_view unknownMembers = {}) {
    return {Kind::kGroup, gid, unknownMembers};
  }
  static Arranger anyone() { return {Kind::kAnyone, 0, {}}; }
  friend bool operator==(const Arranger&, const Arranger&) = default;
};

class RefusedError final : public Error {
 public:
  using Where = std::source_location;

  static ErrorRef linkOwnedByAnother(std::string_view link, std::uint32_t linkOwner,
                                     std::uint32_t targetOwner, Where where = Where::current());
  static ErrorRef linkMovableByOwner(std::string_view link, std::uint32_t directoryOwner,
                                     std::uint32_t targetOwner, Where where = Where::current());
  static ErrorRef linkMovableByGroup(std::string_view link, const Arranger& group,
                                     Where where = Where::current());
  static ErrorRef linkMovableByAnyone(std::string_view link, Where where = Where::current());
  static ErrorRef linkOfStrangerInStickyDirectory(std::string_view link, std::uint32_t linkOwner,
                                                  std::uint32_t directoryOwner,
                                                  Where where = Where::current());
  // who may rename the entries of directory, which lies above the link.
  static ErrorRef linkPlacedFromAbove(std::string_view link, const Arranger& who, std::string_view directory,
                                      std::uint32_t targetOwner, Where where = Where::current());
  // The access ACL of directory, the link's or one above it, lets who write.
  static ErrorRef linkPlacedThroughAcl(std::string_view link, const Arranger& who, std::string_view directory,
                                       std::uint32_t targetOwner, Where where = Where::current());
  static ErrorRef linkOnProc(std::string_view link, Where where = Where::current());

  static ErrorRef directoryPlacedByAnother(std::string_view directory, std::uint32_t owner,
                                           const Arranger& who, Where where = Where::current());
  // The access ACL of aclDirectory lets who write there.
  static ErrorRef directoryPlacedThroughAcl(std::string_view directory, std::uint32_t owner,
                                            const Arranger& who, std::string_view aclDirectory,
                                            Where where = Where::current());

  RefusedError(std::string text, Where where) : Error(where), text_(std::move(text)) {}

  std::string_view text() const override { return text_; }
  std::string_view kind() const override { return "RefusedError"; }

 private:
  std::string text_;
};

}  // namespace fshelper
