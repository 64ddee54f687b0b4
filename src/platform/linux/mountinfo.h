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
// as \ooo octal escapes (newer kernels also # in the source), so no field
// holds a raw space; the source may be empty, which shows as two spaces in
// a row.
//
// A line without that shape is skipped whole: too few or too many fields,
// no separator, a number that is not one, an optional field that is not
// tag[:value], or an options field that does not start with rw or ro (the
// kernel always writes one of them first). A field that slipped out of
// place lands in one of these checks, so a corrupt line can never lend its
// bytes to the wrong member; the rest of the table is still listed. The
// kernel itself never writes such a line.
#pragma once

#include <span>
#include <vector>

#include "platform/mounts.h"

namespace fshelper::sys {

// The records of the well-formed lines of text, in the text's order. The
// last line needs no newline. The escapes are undone in place, so the
// records point into text, which must outlive them.
std::vector<MountRecord> parseMountInfo(std::span<char> text);

}  // namespace fshelper::sys
