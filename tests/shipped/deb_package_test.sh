#!/usr/bin/env bash
# Builds the Debian package from a configured and built CMake build directory
# and checks it: its control fields, its contents, one version throughout,
# and lintian, Debian's own checker, which must find no error and no
# warning. With --scratch-root or --system, then installs it, runs the
# installed fshelper, and removes it again.
#
#   deb_package_test.sh BUILD_DIR                 check the package
#   deb_package_test.sh --scratch-root BUILD_DIR  also install into a scratch root
#   deb_package_test.sh --system BUILD_DIR        also install into this machine
#
# The scratch root holds nothing but the package and an empty dpkg database,
# so the installed binary is also run chrooted there: a static binary must
# need nothing from the machine. The system mode is for disposable machines
# (CI): it refuses to touch an fshelper that is already installed.
# Exit status 77 means skipped.
set -euo pipefail

mode=check
if [[ ${1-} == --scratch-root || ${1-} == --system ]]; then
  mode=${1#--}
  shift
fi
[[ $# -eq 1 ]] || { echo "usage: $0 [--scratch-root | --system] BUILD_DIR" >&2; exit 64; }
build_dir=$(cd "$1" && pwd)

skip() {
  echo "SKIPPED: $*"
  exit 77
}
if [[ $mode != check && $EUID -ne 0 ]]; then
  skip "needs root to install a package (running as uid $EUID);" \
    "run the tests as root, or as this user inside \`unshare -Urm\`"
fi
# dpkg looks for ldconfig and start-stop-daemon, and chroot is there too,
# in the folders that only root's PATH names.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
declare -A package_of=([dpkg-deb]=dpkg [lintian]=lintian [readelf]=binutils [dpkg]=dpkg [python3]=python3
  [groff]=groff-base)
tools=(dpkg-deb lintian readelf)
[[ $mode == check ]] || tools+=(dpkg python3 groff)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null ||
    skip "needs $tool, which is not installed here; install ${package_of[$tool]} (as .ci/run does)"
done

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

work=$(mktemp -d)
root=
cleanup() {
  if [[ $mode == system ]] && dpkg-query -W -f='${Status}' fshelper 2>/dev/null | grep -q installed; then
    dpkg --purge fshelper >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== building the package"
cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
shopt -s nullglob
debs=("$work"/out/fshelper_*.deb)
[[ ${#debs[@]} -eq 1 ]] || fail "expected one fshelper_*.deb, found ${#debs[@]}"
deb=${debs[0]}
echo "$(basename "$deb")"

echo "== control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == fshelper ]] || fail "Package is '$(field Package)'"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Section) == utils ]] || fail "Section is '$(field Section)'"
[[ $(field Maintainer) =~ ^fshelper\ maintainers\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "Maintainer is '$(field Maintainer)'"
version=$(field Version)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "Version is '$version'"
[[ -z $(field Depends) ]] || fail "a static binary should depend on nothing, Depends is '$(field Depends)'"
description=$(field Description)
[[ $(wc -l <<<"$description") -gt 2 ]] || fail "Description has no long part"
awk 'length > 79 { exit 1 }' <<<"$description" || fail "Description has lines of 80 columns or more"
grep -q 'standard error begins with panic: and its reason,$' <<<"$description" ||
  fail "Description does not tell the failure output as it is"

echo "== contents"
contents=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort)
expected=$(
  sort <<'LIST'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/fshelper
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/fshelper
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/fshelper/
-rw-r--r-- root/root ./usr/share/doc/fshelper/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/fshelper/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/fshelper
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/fshelper.1.gz
LIST
)
[[ $contents == "$expected" ]] || fail "contents differ:"$'\n'"$contents"$'\n'"expected:"$'\n'"$expected"

echo "== one version, $version"
dpkg-deb -x "$deb" "$work/unpacked"
# Whole outputs are matched, never piped to a reader that stops early: under
# pipefail, a writer cut off by SIGPIPE fails the pipeline.
page=$(zcat "$work/unpacked/usr/share/man/man1/fshelper.1.gz")
header=$(grep -m1 '^\.TH ' <<<"$page")
[[ $header == *" \"fshelper $version\" "* ]] || fail "the manual page's header is '$header'"
changelog=$(zcat "$work/unpacked/usr/share/doc/fshelper/changelog.gz")
[[ ${changelog%%$'\n'*} == "fshelper ($version) "* ]] ||
  fail "the changelog does not begin with fshelper ($version)"
grep -qx 'License: Expat' "$work/unpacked/usr/share/doc/fshelper/copyright" || fail "the copyright file names no licence"
sections=$(readelf -S --wide "$work/unpacked/usr/bin/fshelper")
[[ $sections != *' .symtab '* ]] || fail "the packaged binary is not stripped"

echo "== lintian"
status=0
findings=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || status=$?
# As root it says that it would rather not be; that is no finding.
grep -v '^running with root privileges is not recommended!$' <<<"$findings" || true
((status == 0)) || fail "lintian finds errors or warnings (exit status $status)"

if [[ $mode == check ]]; then
  echo "== passed"
  exit 0
fi

# Checks one fs.usage answer against the statistics of the same file system.
check_usage() {
  local json=$1 reference=$2
  python3 - "$json" "$reference" <<'PY'
import json, os, sys
answer = json.loads(sys.argv[1])
assert list(answer) == ["freeSize", "fullSize"], answer
assert all(type(v) is int and v >= 0 for v in answer.values()), answer
stats = os.statvfs(sys.argv[2])
assert answer["fullSize"] == stats.f_blocks * stats.f_frsize, (answer, stats)
assert answer["freeSize"] <= answer["fullSize"], answer
PY
}

if [[ $mode == scratch-root ]]; then
  echo "== installing into a scratch root"
  root=$work/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  dpkg --root="$root" -i "$deb"
  binary=$root/usr/bin/fshelper
  [[ -x $binary ]] || fail "$binary is missing"
  zcat "$root/usr/share/man/man1/fshelper.1.gz" | groff -man -Tutf8 -ww >/dev/null 2>"$work/groff.err"
  [[ ! -s $work/groff.err ]] || fail "the installed manual page renders with warnings: $(cat "$work/groff.err")"

  echo "== running the installed binary"
  out=$("$binary" fs.usage -dirPath /)
  echo "$out"
  check_usage "$out" /
  # Inside the scratch root there are no libraries, no /etc and no /proc.
  out=$(env -i "$(command -v chroot)" "$root" /usr/bin/fshelper fs.usage -dirPath /)
  echo "chrooted: $out"
  check_usage "$out" "$root"

  echo "== removing"
  dpkg --root="$root" --purge fshelper
  [[ -z $(find "$root" -path "$root/var" -prune -o -print | tail -n +2) ]] || fail "files left behind"
else
  echo "== installing into this machine"
  if dpkg-query -W -f='${Status}' fshelper 2>/dev/null | grep -q installed || [[ -e /usr/bin/fshelper ]]; then
    mode=refused # leaves the installed one alone on the way out
    echo "SKIPPED: fshelper is already installed here"
    exit 77
  fi
  dpkg -i "$deb"
  [[ $(command -v fshelper) == /usr/bin/fshelper ]] || fail "fshelper is not /usr/bin/fshelper on PATH"
  [[ $(man -w fshelper) == /usr/share/man/man1/fshelper.1.gz ]] || fail "man -w fshelper: $(man -w fshelper)"

  echo "== running the installed binary"
  out=$(fshelper fs.usage -dirPath /)
  echo "$out"
  check_usage "$out" /

  echo "== removing"
  dpkg --purge fshelper
  [[ ! -e /usr/bin/fshelper && ! -e /usr/share/man/man1/fshelper.1.gz ]] || fail "files left behind"
fi
echo "== passed"
