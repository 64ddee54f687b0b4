// Which Unicode characters count as printable when quoting: letters, marks,
// numbers, punctuation and symbols (general categories L, M, N, P, S), and the
// ASCII space. The classification follows Unicode 15.0.0, from the table that
// tools/gen_unicode_tables.py generates into printable_table.inc.
#pragma once

namespace fshelper {

bool isPrintable(char32_t codePoint);

}  // namespace fshelper
