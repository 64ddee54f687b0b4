/*
 * Words every refusal of a link or directory that someone else could have arranged. The public
 * factories compose a reason, mostly from uid(), named() and leadsTo(), and pass it through
 * linkRefusal() or directoryRefusal(), which choose the beginning, to refusal(), which makes the
 * error. Where an Arranger is involved, withWhy() adds its explanation at the very end. The
 * decision to refuse is the caller's; this code only states it.
 */
#include "errors/refused_error.h"

namespace fshelper {

namespace {

// The prefix must end in a space, because the entry follows it directly. All views are copied into
// the text, so neither the entry nor the reason has to outlive the call, and the place is the one
// the public factory received from its caller.
ErrorRef refusal(std::string_view prefix, std::string_view entry, std::string_view reason,
                 std::source_location where) {
  std::string text(prefix);
  text.append(entry).append(": ").append(reason);
  return std::make_shared<RefusedError>(std::move(text), where);
}

ErrorRef linkRefusal(std::string_view link, std::string_view reason, std::source_location where) {
  return refusal("not following symbolic link ", link, reason, where);
}

ErrorRef directoryRefusal(std::string_view directory, std::string_view reason, std::source_location where) {
  return refusal("not using directory ", directory, reason, where);
}

std::string uid(std::uint32_t id) { return "uid " + std::to_string(id); }

// The result is a noun phrase that fits both as the subject of "may rename" and after "lets": "uid
// 1000", "any member of group 50" or "anyone". For anyone the id is ignored. The switch has no
// default, so a compiler can warn when a new kind is left out, and a value it does not handle
// reads as "anyone", the widest answer.
std::string named(const Arranger& who) {
  switch (who.kind) {
    case Arranger::Kind::kUser:
      return uid(who.id);
    case Arranger::Kind::kGroup:
      return "any member of group " + std::to_string(who.id);
    case Arranger::Kind::kAnyone:
      break;
  }
  return "anyone";
}

// The reason, with why a group that it names counts as anyone, when it
// does for want of its members.
std::string withWhy(std::string reason, const Arranger& who) {
  // Only the explanation is tested, not the kind. The user() and anyone() makers leave it empty,
  // so their reasons pass through unchanged. The parentheses are added here, so the explanation
  // itself should come without them.
  if (!who.unknownMembers.empty()) reason.append(" (").append(who.unknownMembers).append(")");
  return reason;
}

std::string leadsTo(std::uint32_t targetOwner) { return "a directory owned by " + uid(targetOwner); }

}  // namespace

ErrorRef RefusedError::linkOwnedByAnother(std::string_view link, std::uint32_t linkOwner,
                                          std::uint32_t targetOwner, Where where) {
  return linkRefusal(link, "it is owned by " + uid(linkOwner) + " and leads to " + leadsTo(targetOwner),
                     where);
}

ErrorRef RefusedError::linkMovableByOwner(std::string_view link, std::uint32_t directoryOwner,
                                          std::uint32_t targetOwner, Where where) {
  return linkRefusal(link,
                     "it lies in a directory owned by " + uid(directoryOwner) +
                         ", who may move it, and leads to " + leadsTo(targetOwner),
                     where);
}

// Only the id and the explanation of the arranger are used, and the kind is not looked at: the
// wording says "group" whatever is passed, so the caller must give an arranger of the group kind.
ErrorRef RefusedError::linkMovableByGroup(std::string_view link, const Arranger& group, Where where) {
  return linkRefusal(link,
                     withWhy("it lies in a directory that group " + std::to_string(group.id) +
                                 " may write, so any member of that group may have put it there",
                             group),
                     where);
}

ErrorRef RefusedError::linkMovableByAnyone(std::string_view link, Where where) {
  return linkRefusal(link, "it lies in a directory that everyone may write, so anyone may have put it there",
                     where);
}

ErrorRef RefusedError::linkOfStrangerInStickyDirectory(std::string_view link, std::uint32_t linkOwner,
                                                       std::uint32_t directoryOwner, Where where) {
  return linkRefusal(
      link,
      "it is owned by " + uid(linkOwner) + " and lies in a sticky world-writable directory owned by " +
          uid(directoryOwner) +
          ", where only the links of the directory's owner or of the running user are followed",
      where);
}

// For link "/a/b/l", group 50 without an explanation, directory "/a" and targetOwner 0, the reason
// is "any member of group 50 may rename entries of /a above it, and it leads to a directory owned
// by uid 0".
ErrorRef RefusedError::linkPlacedFromAbove(std::string_view link, const Arranger& who,
                                           std::string_view directory, std::uint32_t targetOwner,
                                           Where where) {
  std::string reason = named(who);
  reason.append(" may rename entries of ").append(directory).append(" above it, and it leads to ");
  return linkRefusal(link, withWhy(reason + leadsTo(targetOwner), who), where);
}

ErrorRef RefusedError::linkPlacedThroughAcl(std::string_view link, const Arranger& who,
                                            std::string_view directory, std::uint32_t targetOwner,
                                            Where where) {
  std::string reason = "the access ACL of ";
  reason.append(directory).append(" lets ").append(named(who)).append(" write there, and it leads to ");
  // The target is joined on before withWhy() runs, so that the explanation closes the whole
  // sentence instead of splitting it.
  return linkRefusal(link, withWhy(reason + leadsTo(targetOwner), who), where);
}

ErrorRef RefusedError::linkOnProc(std::string_view link, Where where) {
  return linkRefusal(
      link, "it lies on the proc file system, whose links stand for what a process holds, not for a path",
      where);
}

ErrorRef RefusedError::directoryPlacedByAnother(std::string_view directory, std::uint32_t owner,
                                                const Arranger& who, Where where) {
  return directoryRefusal(
      directory,
      withWhy("it is owned by " + uid(owner) + " and " + named(who) + " could have put it there", who),
      where);
}

// Two directories are named: the one refused, which begins the text, and aclDirectory, whose ACL
// gives the access. Both are plain views of similar meaning, so swapping them compiles and yields
// a wrong message.
ErrorRef RefusedError::directoryPlacedThroughAcl(std::string_view directory, std::uint32_t owner,
                                                 const Arranger& who, std::string_view aclDirectory,
                                                 Where where) {
  std::string reason = "it is owned by " + uid(owner) + " and the access ACL of ";
  reason.append(aclDirectory).append(" lets ").append(named(who)).append(" put it there");
  return directoryRefusal(directory, withWhy(std::move(reason), who), where);
}

}  // namespace fshelper
