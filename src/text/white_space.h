// Unicode's White_Space property (Unicode 15.0.0, from the table that
// tools/gen_unicode_tables.py generates into white_space_table.inc): the ASCII
// blanks and line breaks plus NEL, the no-break spaces, the typographic spaces
// and the line and paragraph separators. Zero-width characters are not in it.
#pragma once

namespace fshelper {

bool isWhiteSpace(char32_t codePoint);

}  // namespace fshelper
