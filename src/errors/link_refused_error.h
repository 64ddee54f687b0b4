// A symbolic link that the directory walk of fs.ensureDirWritable does not
// follow: one user's link into a directory of another.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.h"

namespace fshelper {

class LinkRefusedError final : public Error {
 public:
  // "not following symbolic link LINK: it is owned by uid N and leads to a
  // directory owned by uid M"
  static ErrorRef make(std::string_view link, std::uint32_t linkOwner, std::uint32_t directoryOwner,
                       std::source_location where = std::source_location::current());

  LinkRefusedError(std::string text, std::source_location where) : Error(where), text_(std::move(text)) {}

  std::string_view text() const override { return text_; }
  std::string_view kind() const override { return "LinkRefusedError"; }

 private:
  std::string text_;
};

}  // namespace fshelper
