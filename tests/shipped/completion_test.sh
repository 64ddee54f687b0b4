#!/usr/bin/env bash
# Checks the bash completion: it offers exactly the commands of the binary's
# usage listing and, after each, exactly that command's flags, so a changed
# interface cannot leave it behind; and it completes flag values with paths
# and user names.
#
#   completion_test.sh FSHELPER_BINARY COMPLETION_FILE
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 FSHELPER_BINARY COMPLETION_FILE" >&2; exit 64; }
binary=$1
# shellcheck source=/dev/null
source "$2"

failed=0
fail() {
  echo "FAILED: $*" >&2
  failed=1
}

# The completions for a command line whose last word is being typed. The
# words are split at spaces, and, as bash does by default, "=" is a word of
# its own: -path=/srv is "-path" "=" "/srv". With equals_breaks=no, as where
# a user took "=" out of COMP_WORDBREAKS, it stays in its word.
equals_breaks=yes
complete_line() {
  local words word
  read -r -a words <<<"$1"
  [[ $1 == *' ' ]] && words+=("")
  COMP_WORDS=()
  for word in "${words[@]}"; do
    if [[ $equals_breaks == yes && $word == ?*=* ]]; then
      COMP_WORDS+=("${word%%=*}" "=")
      [[ -z ${word#*=} ]] || COMP_WORDS+=("${word#*=}")
    else
      COMP_WORDS+=("$word")
    fi
  done
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _fshelper 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '
}

expect() {
  local got
  got=$(complete_line "$1")
  [[ $got == "$2" ]] || fail "'$1': got '$got', expected '$2'"
}

[[ $(complete -p fshelper) == "complete -F _fshelper fshelper" ]] || fail "not registered for fshelper"

echo "== commands and flags from the usage listing"
listing=$("$binary" 2>&1 >/dev/null)
commands=$(awk '/^fs\./ { print $1 }' <<<"$listing" | sort | paste -sd ' ')
[[ -n $commands ]] || fail "no commands in the usage listing"
expect "fshelper " "$commands"
for command in $commands; do
  flags=$(awk -v command="$command" '/^fs\./ { inside = $1 == command } inside && /^  -/ { print $1 }' <<<"$listing" |
    sort | paste -sd ' ')
  expect "fshelper $command " "$flags"
  expect "fshelper $command -" "$flags"
  echo "$command: $flags"
done
expect "fshelper fs.u" "fs.usage"
expect "fshelper fs.nope " ""

echo "== values"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/dir" "$scratch/dir two"
touch "$scratch/file"
expect "fshelper fs.usage -dirPath $scratch/" "$scratch/dir $scratch/dir two $scratch/file"
expect "fshelper fs.ensureDirWritable -path $scratch/" "$scratch/dir $scratch/dir two"
expect "fshelper fs.ensureDirWritable -path $scratch/x -username roo" "root"
expect "fshelper fs.ensureDirWritable -username root -" "-path -username"
# Flags end at the first argument that is not one, and at --.
expect "fshelper fs.usage extra -" ""
expect "fshelper fs.usage -- -" ""

echo "== values after = (-flag=value)"
for equals_breaks in yes no; do
  # Where "=" stays in its word, the completions carry the flag too.
  flag() { [[ $equals_breaks == yes ]] || printf '%s=' "$1"; }
  # a command line, then | and the completions expected
  cases=(
    "fshelper fs.usage -dirPath=$scratch/d|$(flag -dirPath)$scratch/dir $(flag -dirPath)$scratch/dir two"
    "fshelper fs.usage --dirPath=$scratch/f|$(flag --dirPath)$scratch/file"
    "fshelper fs.ensureDirWritable -path=$scratch/|$(flag -path)$scratch/dir $(flag -path)$scratch/dir two"
    "fshelper fs.ensureDirWritable -path=$scratch -username=roo|$(flag -username)root"
    "fshelper fs.disks -all=t|$(flag -all)true"
    "fshelper fs.ensureDirWritable -path=$scratch -|-path -username"
    "fshelper fs.disks -all=true -|-all"
    "fshelper fs.usage -dirPath=$scratch extra -|"
  )
  for case in "${cases[@]}"; do
    expect "${case%%|*}" "${case#*|}"
  done
done
# Right after "=", which bash makes the word being completed.
equals_breaks=yes
expect "fshelper fs.disks -all=" "false true"

((failed == 0)) && echo "== passed"
exit $failed
