#!/usr/bin/env bash
# Checks the manual page: it renders without a single groff warning at the
# usual terminal widths, and the usage listing it quotes is, byte for byte,
# the one the binary prints, so a changed command or flag cannot leave the
# page behind.
#
#   man_page_test.sh FSHELPER_BINARY MAN_PAGE
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 FSHELPER_BINARY MAN_PAGE" >&2; exit 64; }
binary=$1
page=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
fail() {
  echo "FAILED: $*" >&2
  failed=1
}

echo "== groff -man -Tutf8 -ww"
# -rLL sets the line length, as man does for the terminal's width.
for width in 60 80 120; do
  groff -man -Tutf8 -ww -rLL=${width}n "$page" >"$work/rendered" 2>"$work/warnings" || fail "groff exit status $?"
  [[ ! -s $work/warnings ]] && continue
  fail "warnings at width $width:"
  cat "$work/warnings" >&2
done
[[ -s $work/rendered ]] || fail "nothing rendered"

echo "== the quoted usage listing"
# The lines between the two marker comments, less the example macros, with
# the roff escapes for minus and tab undone.
awk '/^\.\\" usage listing ends/ { inside = 0 }
     inside && !/^\.(EX|EE)$/ { print }
     /^\.\\" usage listing begins/ { inside = 1 }' "$page" |
  sed -e 's/\\-/-/g' -e 's/\\t/\t/g' >"$work/quoted"
[[ -s $work/quoted ]] || fail "no usage listing between the marker comments"
# Started as "fshelper" by name, as the page shows it.
(exec -a fshelper "$binary") 2>"$work/printed" >/dev/null || fail "the usage listing ended with status $?"
if ! cmp -s "$work/quoted" "$work/printed"; then
  fail "the page's usage listing differs from the binary's (- page, + binary):"
  diff -u "$work/quoted" "$work/printed" >&2 || true
fi

((failed == 0)) && echo "== passed"
exit $failed
