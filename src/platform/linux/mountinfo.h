// The text of /proc/<pid>/mountinfo turned into mount records.
//
// Each line is one mount, its fields separated by single spaces:
//
//   36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue
//
// mount id, parent id, major:minor, root, mount point, per-mount options,
// zero or more optional fields (tag or tag:value), the separator "-", the
// file-system type, the mount source and the super-block options. The
// kernel writes space, tab, newline and backslash in paths, source and type
// as \ooo octal escapes (newer kernels also # in the source), so none of
// these fields holds a raw space; the source may be empty, which shows as
// two spaces in a row. The super-block options are not escaped: some file
// systems print values with spaces in them (9p's aname=, overlayfs's
// lowerdir= on some kernels, old cifs's unc=), so they are everything after
// the source, to the end of the line.
//
// Every line that can be read is listed. The only lines skipped are those
// that cannot be: without a field "-" after the per-mount options, with
// fewer fields than the format has (the six before the optional fields, or
// type, source and super-block options after the separator), or whose mount
// id, parent id or major:minor is not a number. Read leniently: optional
// fields of any form (an empty one too), per-mount options in any form,
// super-block options that do not start with rw or ro (the read-only state
// then comes from the per-mount options alone), and a backslash that starts
// no escape, also at the end of a field.
#pragma once

#include <span>
#include <vector>

#include "platform/file_systems.h"

namespace fshelper::sys {

// The records of the readable lines of text, in the text's order. The
// last line needs no newline. The escapes are undone in place, so the
// records point into text, which must outlive them.
std::vector<MountRecord> parseMountInfo(std::span<char> text);

}  // namespace fshelper::sys
