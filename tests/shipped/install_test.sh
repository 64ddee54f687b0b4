#!/usr/bin/env bash
# Checks what `cmake --install` puts under a prefix: the files the Debian
# package holds (less lintian's override, which only the package has), with
# their modes; the binary stripped; one version, the project's, in the
# manual page's header and the changelog; the copyright notice and licence
# of LICENSE in Debian's copyright file.
#
#   install_test.sh BUILD_DIR VERSION LICENSE
set -euo pipefail
[[ $# -eq 3 ]] || { echo "usage: $0 BUILD_DIR VERSION LICENSE" >&2; exit 64; }
build_dir=$1
version=$2
license=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
fail() {
  echo "FAILED: $*" >&2
  failed=1
}

echo "== cmake --install"
cmake --install "$build_dir" --prefix "$work/usr" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
rm "$work/install.log"
contents=$(cd "$work" && find . -mindepth 1 -printf '%M %p\n' | sort)
expected=$(
  sort <<'LIST'
drwxr-xr-x ./usr
drwxr-xr-x ./usr/bin
-rwxr-xr-x ./usr/bin/fshelper
drwxr-xr-x ./usr/share
drwxr-xr-x ./usr/share/bash-completion
drwxr-xr-x ./usr/share/bash-completion/completions
-rw-r--r-- ./usr/share/bash-completion/completions/fshelper
drwxr-xr-x ./usr/share/doc
drwxr-xr-x ./usr/share/doc/fshelper
-rw-r--r-- ./usr/share/doc/fshelper/changelog.gz
-rw-r--r-- ./usr/share/doc/fshelper/copyright
drwxr-xr-x ./usr/share/man
drwxr-xr-x ./usr/share/man/man1
-rw-r--r-- ./usr/share/man/man1/fshelper.1.gz
LIST
)
[[ $contents == "$expected" ]] || fail "contents differ:"$'\n'"$contents"$'\n'"expected:"$'\n'"$expected"

echo "== stripped binary"
# Whole outputs are matched, never piped to a reader that stops early: under
# pipefail, a writer cut off by SIGPIPE fails the pipeline.
has_symbols() {
  local sections
  sections=$(readelf -S --wide "$1")
  [[ $sections == *' .symtab '* ]]
}
# The check means something only if the built binary still has its symbols.
has_symbols "$build_dir/fshelper" || fail "the built binary has no symbol table to strip"
! has_symbols "$work/usr/bin/fshelper" || fail "the installed binary is not stripped"
[[ $(readelf -S --wide "$work/usr/bin/fshelper") != *' .comment '* ]] || fail "the installed binary has a .comment"
"$work/usr/bin/fshelper" fs.usage -dirPath / >/dev/null || fail "the installed binary does not run"

echo "== version $version"
page=$(zcat "$work/usr/share/man/man1/fshelper.1.gz")
header=$(grep -m1 '^\.TH ' <<<"$page")
[[ $header == ".TH FSHELPER 1 "*" \"fshelper $version\" \"User Commands\"" ]] || fail "manual page header: $header"
changelog=$(zcat "$work/usr/share/doc/fshelper/changelog.gz")
head=${changelog%%$'\n'*}
[[ $head == "fshelper ($version) "* ]] || fail "changelog begins with '$head'"

echo "== copyright"
copyright=$work/usr/share/doc/fshelper/copyright
notice=$(grep -m1 '^Copyright (c) ' "$license")
grep -qx "Copyright: ${notice#Copyright (c) }" "$copyright" || fail "no 'Copyright: ${notice#Copyright (c) }', the notice of LICENSE"
grep -qx 'License: Expat' "$copyright" || fail "no 'License: Expat'"
# The licence text after "License: Expat", unindented, against LICENSE from its first condition on.
sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | sed -e 's/^ //' -e 's/^\.$//' >"$work/licence"
sed -n '/^Permission is hereby granted/,$p' "$license" >"$work/expected-licence"
cmp -s "$work/licence" "$work/expected-licence" || {
  fail "the licence in the copyright file differs from LICENSE:"
  diff -u "$work/expected-licence" "$work/licence" >&2 || true
}

((failed == 0)) && echo "== passed"
exit $failed
