/*
 * Works out a group's users in two steps: listGroup merges the group, gshadow and drop-in sources
 * into one sorted list of names, then GroupAccounts turns names into uids as account lines arrive.
 * The names are views and GroupAccounts refers to the listing instead of copying it, so the source
 * texts and the listing must outlive it, with the list unchanged.
 */
#include "accounts/group_listing.h"

#include <algorithm>

#include "accounts/files_source_lines.h"
#include "accounts/userdb.h"

namespace fshelper {

namespace {

// Each line of text, without its line feed.
template <class Use>
void forEachLine(std::string_view text, Use use) {
  // A final line feed adds no empty line: "a\n" is one line, while "a\n\nb" is three.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    use(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

bool contains(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void addNames(std::vector<std::string_view>& names, std::string_view list) {
  for (const std::string_view name : listedNames(list)) names.push_back(name);
}

bool startsCompatLine(std::string_view line) {
  line = withoutLeadingBlanks(lineAsParsed(line));
  return line.starts_with('+') || line.starts_with('-');
}

}  // namespace

GroupListing listGroup(std::string_view groupFile, std::optional<std::string_view> groupShadow,
                       std::span<const std::string> membershipFiles, std::uint32_t gid) {
  GroupListing listing;
  // The group's names as lookups find them, and those of them whose line
  // holds a usable password.
  std::vector<std::string_view> groupNames;
  std::vector<std::string_view> withPassword;
  forEachLine(groupFile, [&](std::string_view line) {
    const std::optional<GroupEntry> entry = parseGroupEntry(line);
    if (!entry || entry->gid != gid) return;
    listing.named = true;
    addNames(listing.names, entry->members);
    // The members are added before this test on purpose: "#dev::5000:ann" lists ann for gid 5000,
    // but "#dev" is not kept as a name for gshadow or the drop-ins to match.
    if (passedOverByLookups(line)) return;
    const std::string_view name = withoutLeadingBlanks(entry->name);
    groupNames.push_back(name);
    if (usableGroupPassword(entry->password)) withPassword.push_back(name);
  });
  std::vector<std::string_view> shadowed;
  if (groupShadow) {
    forEachLine(*groupShadow, [&](std::string_view line) {
      if (passedOverByLookups(line)) return;
      const GroupShadowEntry entry = parseGroupShadowEntry(withoutLeadingBlanks(line));
      if (!contains(groupNames, entry.name)) return;
      // Recorded whatever its password, so a gshadow line "dev:!::" keeps a usable password on the
      // group line of dev from counting.
      shadowed.push_back(entry.name);
      addNames(listing.names, entry.administrators);
      addNames(listing.names, entry.members);
      if (usableGroupPassword(entry.password)) listing.password = true;
    });
  }
  // newgrp takes the group line's password only where gshadow has no line
  // of that name.
  for (const std::string_view name : withPassword) {
    if (!contains(shadowed, name)) listing.password = true;
  }
  for (const std::string& file : membershipFiles) {
    const std::optional<UserdbMembership> membership = userdbMembership(file);
    if (membership && contains(groupNames, membership->group)) listing.names.push_back(membership->user);
  }
  // unique drops only neighbouring duplicates, and addLine relies on this order for its binary
  // search.
  std::sort(listing.names.begin(), listing.names.end());
  listing.names.erase(std::unique(listing.names.begin(), listing.names.end()), listing.names.end());
  return listing;
}

bool holdsCompatLines(std::string_view file) {
  bool holds = false;
  forEachLine(file, [&holds](std::string_view line) { holds = holds || startsCompatLine(line); });
  return holds;
}

// resolved_ runs parallel to listing.names, one flag for each name.
GroupAccounts::GroupAccounts(const GroupListing& listing, std::uint32_t gid)
    : listing_(listing), gid_(gid), resolved_(listing.names.size(), false) {}

void GroupAccounts::addLine(std::string_view line) {
  if (passedOverByLookups(line)) return;
  if (startsCompatLine(line)) compatLines_ = true;
  const std::optional<PasswdEntry> entry = parsePasswdEntry(withoutLeadingBlanks(line));
  if (!entry) return;
  // lower_bound gives the first name not less than the entry's, which may be another name or the
  // end, hence the equality test.
  const auto listed = std::lower_bound(listing_.names.begin(), listing_.names.end(), entry->name);
  const bool isListed = listed != listing_.names.end() && *listed == entry->name;
  if (isListed) resolved_[static_cast<std::size_t>(listed - listing_.names.begin())] = true;
  // With gid 5000 and bob listed, "bob:x:1002:1002:" resolves bob and adds 1002, while
  // "cat:x:1003:5000:" adds 1003 and resolves nobody. A second account with uid 1002 can resolve
  // its own name but adds no uid.
  if ((isListed || entry->gid == gid_) &&
      std::find(users_.begin(), users_.end(), entry->uid) == users_.end()) {
    users_.push_back(entry->uid);
  }
}

// Gives the first open name in sorted order; the answer is final only after the whole account file
// has gone through addLine.
std::optional<std::string_view> GroupAccounts::unresolved() const {
  for (std::size_t i = 0; i < resolved_.size(); ++i) {
    if (!resolved_[i]) return listing_.names[i];
  }
  return std::nullopt;
}

}  // namespace fshelper
