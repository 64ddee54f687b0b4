// The text of a fixed-size, NUL-padded name field, as the statistics
// records of the BSDs and macOS (struct statfs's f_mntfromname,
// f_mntonname, f_fstypename) carry names.
//
// No backend of these systems exists yet; the unit tests build this file
// so that the one that comes finds it ready and tested.
#pragma once

#include <span>
#include <string_view>

namespace fshelper::sys {

// Leading NULs skipped, then up to the next NUL or the end of the field.
// The view points into field.
std::string_view fieldText(std::span<const char> field);

}  // namespace fshelper::sys
