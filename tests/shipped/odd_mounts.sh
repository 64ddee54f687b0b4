#!/usr/bin/env bash
# Runs a command in a private mount namespace that holds tmpfs mounts with
# names a client's JSON parser must get right. The mounts vanish with the
# namespace. Exit status 77 means skipped.
#
#   odd_mounts.sh COMMAND [ARGUMENTS...]
#
# The command finds the mounts under $FSHELPER_ODD_MOUNTS (an ASCII path):
#   .                 tmpfs "scratch", size=1m
#   bad-FF-C080-E282-EDA080 (the bytes 0xFF, 0xC0 0x80, 0xE2 0x82 and
#                     0xED 0xA0 0x80 between the dashes: none of them UTF-8)
#                     tmpfs from "dev-" 0xFF 0xFE, size=1m
#   q<&>U+2028U+2029 "\é
#                     tmpfs from "src<&>" U+2028, size=2m,
#                     read-only, nosuid, nodev, noexec, noatime
#   big               tmpfs "big", size=16P (2^54 bytes)
# in this order of mounting.
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: $0 COMMAND [ARGUMENTS...]" >&2; exit 64; }

if ! problem=$(unshare --mount true 2>&1); then
  if [[ $EUID -ne 0 ]]; then
    echo "SKIPPED: needs root for private mount namespaces (unshare: ${problem##*: }, running as uid $EUID);" \
      "run the tests as root, or as this user inside \`unshare -Urm\`"
  else
    echo "SKIPPED: this machine refuses private mount namespaces even to root (unshare: ${problem##*: });" \
      "run the tests where root may unshare(CLONE_NEWNS), such as a VM or a privileged container"
  fi
  exit 77
fi

root=$(mktemp -d)
status=0
FSHELPER_ODD_MOUNTS=$root unshare --mount --propagation private -- bash -euc '
  root=$FSHELPER_ODD_MOUNTS
  mount -t tmpfs -o size=1m scratch "$root"
  invalid=$root/bad-$'"'"'\xff-\xc0\x80-\xe2\x82-\xed\xa0\x80'"'"'
  marked=$root/$'"'"'q<&>\xe2\x80\xa8\xe2\x80\xa9 "\\\xc3\xa9'"'"'
  mkdir "$invalid" "$marked" "$root/big"
  mount -t tmpfs -o size=1m $'"'"'dev-\xff\xfe'"'"' "$invalid"
  mount -t tmpfs -o ro,nosuid,nodev,noexec,noatime,size=2m $'"'"'src<&>\xe2\x80\xa8'"'"' "$marked"
  mount -t tmpfs -o size=16P big "$root/big"
  exec "$@"
' odd_mounts "$@" || status=$?
rmdir "$root"
exit $status
