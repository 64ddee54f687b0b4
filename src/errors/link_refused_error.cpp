/*
 * Builds the refusals for symbolic links that are not followed. Each factory words its own reason
 * from the ids it is given and hands it to refusal(), which adds the common beginning and makes
 * the error. Nothing here checks ownership or permissions; the caller has already decided which
 * case applies.
 */
#include "errors/link_refused_error.h"

namespace fshelper {

namespace {

// The place is passed through from the factories, whose default argument is evaluated at their
// call site. Calling current() in here would record this helper for every refusal instead. The
// views are copied into the text, so they need to last only for the call.
ErrorRef refusal(std::string_view link, std::string_view reason, std::source_location where) {
  std::string text = "not following symbolic link ";
  text.append(link).append(": ").append(reason);
  return std::make_shared<LinkRefusedError>(std::move(text), where);
}

std::string uid(std::uint32_t id) { return "uid " + std::to_string(id); }

}  // namespace

// With link "/a/b", linkOwner 1000 and targetOwner 0 the text is "not following symbolic link
// /a/b: it is owned by uid 1000 and leads to a directory owned by uid 0".
ErrorRef LinkRefusedError::ownedByAnother(std::string_view link, std::uint32_t linkOwner,
                                          std::uint32_t targetOwner, std::source_location where) {
  return refusal(
      link, "it is owned by " + uid(linkOwner) + " and leads to a directory owned by " + uid(targetOwner),
      where);
}

ErrorRef LinkRefusedError::movableByAnother(std::string_view link, std::uint32_t directoryOwner,
                                            std::uint32_t targetOwner, std::source_location where) {
  return refusal(link,
                 "it lies in a directory owned by " + uid(directoryOwner) +
                     ", who may move it, and leads to a directory owned by " + uid(targetOwner),
                 where);
}

ErrorRef LinkRefusedError::movableByGroup(std::string_view link, std::uint32_t group,
                                          std::source_location where) {
  return refusal(link,
                 "it lies in a directory that group " + std::to_string(group) +
                     " may write, so any member of that group may have put it there",
                 where);
}

ErrorRef LinkRefusedError::movableByAnyone(std::string_view link, std::source_location where) {
  return refusal(link, "it lies in a directory that everyone may write, so anyone may have put it there",
                 where);
}

ErrorRef LinkRefusedError::strangerInStickyDirectory(std::string_view link, std::uint32_t linkOwner,
                                                     std::uint32_t directoryOwner,
                                                     std::source_location where) {
  return refusal(link,
                 "it is owned by " + uid(linkOwner) +
                     " and lies in a sticky world-writable directory owned by " + uid(directoryOwner) +
                     ", where only the links of the directory's owner or of the running user are followed",
                 where);
}

}  // namespace fshelper
