#include "errors/link_refused_error.h"

namespace fshelper {

ErrorRef LinkRefusedError::make(std::string_view link, std::uint32_t linkOwner, std::uint32_t directoryOwner,
                                std::source_location where) {
  std::string text = "not following symbolic link ";
  text.append(link)
      .append(": it is owned by uid ")
      .append(std::to_string(linkOwner))
      .append(" and leads to a directory owned by uid ")
      .append(std::to_string(directoryOwner));
  return std::make_shared<LinkRefusedError>(std::move(text), where);
}

}  // namespace fshelper
