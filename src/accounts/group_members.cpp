/*
 * Works out the user ids in a group from the system's account sources, or gives a reason why
 * anyone may be in it. usersIn is the way in: its first call has read load the sources, then look
 * answers for one gid and the answer stays in known_. When readSources fails it sets everyone_,
 * which then answers for all groups. The account file is not held in memory; look streams it again
 * for each new gid that gets that far. whyAnyone consults known_ alone, so usersIn has to be
 * called for that gid first.
 */
#include "accounts/group_members.h"

#include <algorithm>
#include <array>

#include "accounts/group_listing.h"
#include "accounts/line_head_splitter.h"
#include "errors/sys_error.h"
#include "platform/files.h"

namespace fshelper {

namespace {

constexpr std::size_t kPieceSize = std::size_t{16} * 1024;

// Whether the system's error says that there is nothing at a path: no such
// entry, or a file where a directory should be on the way.
bool isMissing(const ErrorRef& error) {
  return error->text() == sysErrorText(errc::kNoEntry) || error->text() == sysErrorText(errc::kNotDirectory);
}

// The whole file at path.
Result<std::string> readWhole(std::string_view path) {
  Result<sys::ReadOnlyFile> file = sys::ReadOnlyFile::open(path);
  if (!file) return fail(file.error());
  std::string text;
  std::array<char, kPieceSize> buffer;
  for (;;) {
    const Result<std::size_t> count = file->readSome(buffer);
    if (!count) return fail(count.error());
    // A count of zero is the end of the file, so an empty file gives an empty string and not an
    // error.
    if (*count == 0) return text;
    text.append(buffer.data(), *count);
  }
}

std::string notRead(std::string_view source) {
  return "its members may also come from " + std::string(source) + ", which fshelper does not read";
}

std::string couldNotRead(std::string_view path) {
  return "its members may also come from " + std::string(path) + ", which fshelper could not read";
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string_view>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // With three words, i = 1 puts ", " before the second and i = 2 puts " and " before the last,
    // as 2 + 1 == 3.
    if (i > 0) text.append(i + 1 == words.size() ? " and " : ", ");
    text.append(words[i]);
  }
  return text;
}

std::string joined(std::string_view directory, std::string_view name) {
  std::string path(directory);
  return path.append("/").append(name);
}

}  // namespace

// Gives false with everyone_ set as soon as one source rules out an answer for all groups; the
// sources after it are then not read.
bool AccountFileGroups::readSources() {
  Result<std::string> nameServiceSwitch = readWhole(paths_.nameServiceSwitch);
  if (nameServiceSwitch) {
    nameServiceSwitch_ = std::move(*nameServiceSwitch);
    // The unread sources are string views into this text, so it is moved into the member before it
    // is parsed and must stay unchanged while sources_ is in use.
    sources_ = nameServiceSources(nameServiceSwitch_);
  } else if (isMissing(nameServiceSwitch.error())) {
    sources_ = defaultNameServiceSources();
  } else {
    everyone_ = couldNotRead(paths_.nameServiceSwitch);
    return false;
  }
  if (!sources_.unread.empty()) {
    everyone_ = notRead(listed(sources_.unread));
    return false;
  }

  Result<std::string> groupFile = readWhole(paths_.groupFile);
  // Unlike the other sources, a missing group file counts as a failure too.
  if (!groupFile) {
    everyone_ = couldNotRead(paths_.groupFile);
    return false;
  }
  groupFile_ = std::move(*groupFile);
  // Lines starting with + or - have a meaning to the compat source alone, so without it they do
  // not stop the reading.
  if (sources_.compat && holdsCompatLines(groupFile_)) {
    everyone_ = notRead("the + and - lines of " + std::string(paths_.groupFile));
    return false;
  }

  Result<std::string> groupShadow = readWhole(paths_.groupShadow);
  if (groupShadow) {
    groupShadow_ = std::move(*groupShadow);
  } else if (!isMissing(groupShadow.error())) {
    // A missing shadow file is no failure: groupShadow_ stays without a value, which listGroup can
    // tell from an empty file.
    everyone_ = couldNotRead(paths_.groupShadow);
    return false;
  }

  if (!sources_.systemd) return true;
  for (const std::string_view directory : paths_.userdbDirectories) {
    Result<std::vector<std::string>> names = sys::directoryEntryNames(directory);
    if (!names) {
      if (isMissing(names.error())) continue;
      everyone_ = couldNotRead(directory);
      return false;
    }
    for (std::string& name : *names) {
      // One record file is enough to give up on all groups, since its content could make anyone a
      // member of any of them.
      if (isUserdbRecord(name)) {
        everyone_ = notRead(joined(directory, name));
        return false;
      }
      // The file's name is the whole membership, so the name is kept and the file is never opened.
      if (userdbMembership(name)) membershipFiles_.push_back(std::move(name));
    }
  }
  Result<std::vector<std::string>> services = sys::directoryEntryNames(paths_.userdbServices);
  if (!services) {
    if (isMissing(services.error())) return true;
    everyone_ = couldNotRead(paths_.userdbServices);
    return false;
  }
  for (const std::string& service : *services) {
    switch (userdbService(service)) {
      case UserdbService::kCovered:
        break;
      case UserdbService::kDynamicUsers:
        // This service touches one range of ids, so it is noted for look to test per gid instead
        // of giving up on all groups.
        dynamicUsers_ = true;
        break;
      case UserdbService::kUnread:
        everyone_ = notRead("the service " + joined(paths_.userdbServices, service));
        return false;
    }
  }
  return true;
}

void AccountFileGroups::read() {
  if (read_) return;
  // Set before the reading starts, so a failed read is not tried again and its reason stands for
  // the life of the object.
  read_ = true;
  if (!readSources()) {
    // Nothing read is needed any more.
    groupFile_.clear();
    groupShadow_.reset();
  }
}

// The checks that need no file come first: the reason for all groups, then the id ranges that
// systemd serves. After them come the group's own lines, and last the pass through the account
// file.
AccountFileGroups::Group AccountFileGroups::look(std::uint32_t gid) const {
  if (everyone_) return {std::nullopt, *everyone_};
  // With the dynamic user service present, gid 61184 ends here while 61183 goes on to the group
  // file.
  if (sources_.systemd && dynamicUsers_ && gid >= kFirstDynamicId && gid <= kLastDynamicId) {
    return {std::nullopt, notRead("systemd's dynamic users")};
  }
  if (sources_.systemd && gid >= kFirstForeignId && gid <= kLastForeignId) {
    return {std::nullopt, notRead("systemd's foreign user namespaces")};
  }
  const GroupListing listing = listGroup(groupFile_, groupShadow_, membershipFiles_, gid);
  // A group that no line names may be anyone's elsewhere; nothing more is
  // to be said of it.
  if (!listing.named) return {std::nullopt, ""};
  if (listing.password) return {std::nullopt, "it has a password, with which anyone may join it"};

  Result<sys::ReadOnlyFile> file = sys::ReadOnlyFile::open(paths_.accountFile);
  if (!file) return {std::nullopt, couldNotRead(paths_.accountFile)};
  GroupAccounts accounts(listing, gid);
  std::array<char, kPieceSize> buffer;
  // False keeps the white space at the start of a line, so addLine sees it as it was written.
  LineHeadSplitter lines(false);
  for (;;) {
    const Result<std::size_t> count = file->readSome(buffer);
    if (!count) return {std::nullopt, couldNotRead(paths_.accountFile)};
    if (*count == 0) break;
    std::string_view piece(buffer.data(), *count);
    while (!piece.empty()) {
      // One call takes at most one line. From "a:x\nb:" the first takes 4 bytes and ends a line;
      // the second takes the other 2, and the head "b:" waits for the next piece read.
      piece.remove_prefix(lines.take(piece));
      if (!lines.lineEnded()) continue;
      accounts.addLine(lines.head());
      lines.nextLine();
    }
  }
  // Without this, a last line with no line feed would be lost, and its user with it.
  if (lines.finish()) accounts.addLine(lines.head());
  if (sources_.compat && accounts.compatLines()) {
    return {std::nullopt, notRead("the + and - lines of " + std::string(paths_.accountFile))};
  }
  // A listed name without an account line has no id to report, so the list would be incomplete;
  // the group is given up instead.
  if (const std::optional<std::string_view> stranger = accounts.unresolved()) {
    return {std::nullopt,
            "it lists " + std::string(*stranger) + ", who has no line in " + std::string(paths_.accountFile)};
  }
  std::vector<std::uint32_t> users = accounts.users();
  // nss-systemd makes up nobody, in its own group, where the files have
  // no such account.
  if (sources_.systemd && gid == kNobodyId &&
      std::find(users.begin(), users.end(), kNobodyId) == users.end()) {
    users.push_back(kNobodyId);
  }
  return {std::move(users), ""};
}

const std::vector<std::uint32_t>* AccountFileGroups::usersIn(std::uint32_t gid) {
  auto known = known_.find(gid);
  if (known == known_.end()) {
    read();
    // Map nodes do not move when others are added, so pointers and views handed out earlier stay
    // valid as more groups are asked for.
    known = known_.emplace(gid, look(gid)).first;
  }
  const std::optional<std::vector<std::uint32_t>>& users = known->second.users;
  // A group known to have no users gives a pointer to an empty vector; null is kept for "anyone".
  return users ? &*users : nullptr;
}

std::string_view AccountFileGroups::whyAnyone(std::uint32_t gid) {
  const auto known = known_.find(gid);
  return known == known_.end() ? std::string_view() : known->second.why;
}

}  // namespace fshelper
