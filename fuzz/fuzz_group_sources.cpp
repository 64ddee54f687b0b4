// The sources of a group's members read from any bytes: nsswitch.conf's
// sources are names that could be sources, a group's listed names are
// sorted and once each, and the account file streamed in pieces of any
// size through the line splitter (leading white space kept) finds the same
// users as its whole lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/files_source_lines.h"
#include "accounts/group_listing.h"
#include "accounts/line_head_splitter.h"
#include "accounts/name_service_switch.h"
#include "fuzz_check.h"

using fshelper::fuzz::check;

namespace {

struct Found {
  std::vector<std::uint32_t> users;
  std::optional<std::string> unresolved;
  bool compat;
  friend bool operator==(const Found&, const Found&) = default;
};

Found found(const fshelper::GroupAccounts& accounts) {
  const auto unresolved = accounts.unresolved();
  return {accounts.users(), unresolved ? std::optional<std::string>(*unresolved) : std::nullopt,
          accounts.compatLines()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t pieceSize = 1 + data[0] % 16;
  // The same bytes serve as every file.
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const fshelper::NameServiceSources sources = fshelper::nameServiceSources(text);
  for (const std::string_view source : sources.unread) {
    check(!source.empty() && !source.starts_with('#') && source != "files" && source != "compat" &&
              source != "systemd",
          "an unread source is a name that could be one");
    check(std::count(sources.unread.begin(), sources.unread.end(), source) == 1, "each source once");
  }

  // The group of the first line that parses, or 0.
  std::uint32_t gid = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    if (const auto entry = fshelper::parseGroupEntry(rest.substr(0, end))) {
      gid = entry->gid;
      break;
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  const std::vector<std::string> membershipFiles = {"a:b.membership"};
  const fshelper::GroupListing listing = fshelper::listGroup(text, text, membershipFiles, gid);
  check(std::is_sorted(listing.names.begin(), listing.names.end()) &&
            std::adjacent_find(listing.names.begin(), listing.names.end()) == listing.names.end(),
        "listed names are sorted, each once");
  for (const std::string_view name : listing.names) check(!name.empty(), "a listed name is not empty");

  fshelper::GroupAccounts whole(listing, gid);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    whole.addLine(line);
    start = end + 1;
  }
  fshelper::GroupAccounts streamed(listing, gid);
  fshelper::LineHeadSplitter lines(false);
  for (std::string_view rest = text; !rest.empty();) {
    std::string_view piece = rest.substr(0, pieceSize);
    rest.remove_prefix(piece.size());
    while (!piece.empty()) {
      piece.remove_prefix(lines.take(piece));
      if (lines.lineEnded()) {
        streamed.addLine(lines.head());
        lines.nextLine();
      }
    }
  }
  if (lines.finish()) streamed.addLine(lines.head());
  check(found(streamed) == found(whole), "streaming finds what whole lines find");
  return 0;
}
