// A symbolic link that the directory walk of fs.ensureDirWritable does not
// follow, because someone other than root and the running user could have
// put it where it is and would lead the run into what is not theirs.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.h"

namespace fshelper {

class LinkRefusedError final : public Error {
 public:
  // Each text begins "not following symbolic link LINK: " and says who
  // could have placed the link and, where that decides it, the owner of
  // the directory it leads to.

  // "it is owned by uid N and leads to a directory owned by uid M"
  static ErrorRef ownedByAnother(std::string_view link, std::uint32_t linkOwner, std::uint32_t targetOwner,
                                 std::source_location where = std::source_location::current());
  // "it lies in a directory owned by uid N, who may move it, and leads to
  // a directory owned by uid M"
  static ErrorRef movableByAnother(std::string_view link, std::uint32_t directoryOwner,
                                   std::uint32_t targetOwner,
                                   std::source_location where = std::source_location::current());
  // "it lies in a directory that group G may write, so any member of that
  // group may have put it there"
  static ErrorRef movableByGroup(std::string_view link, std::uint32_t group,
                                 std::source_location where = std::source_location::current());
  // "it lies in a directory that everyone may write, so anyone may have put
  // it there"
  static ErrorRef movableByAnyone(std::string_view link,
                                  std::source_location where = std::source_location::current());
  // "it is owned by uid N and lies in a sticky world-writable directory
  // owned by uid M, where only the links of the directory's owner or of
  // the running user are followed"
  static ErrorRef strangerInStickyDirectory(std::string_view link, std::uint32_t linkOwner,
                                            std::uint32_t directoryOwner,
                                            std::source_location where = std::source_location::current());

  LinkRefusedError(std::string text, std::source_location where) : Error(where), text_(std::move(text)) {}

  std::string_view text() const override { return text_; }
  std::string_view kind() const override { return "LinkRefusedError"; }

 private:
  std::string text_;
};

}  // namespace fshelper
