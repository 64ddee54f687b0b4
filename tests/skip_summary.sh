#!/bin/sh
# Ends a ctest run with the count of skipped tests and their reasons, read
# from ctest's log of the run. ctest runs it after the tests (see
# CTestCustom.cmake in the build directory); it never fails the run.
#
#   skip_summary.sh BUILD_DIR
#
# A GoogleTest test gives its reason on the line after "...: Skipped"; a
# script test prints "SKIPPED: reason" and exits with status 77.
log_dir=$1/Testing/Temporary
# ctest writes the log under a temporary name until the run is over.
log=$log_dir/LastTest.log.tmp
[ -f "$log" ] || log=$log_dir/LastTest.log
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Test: / {
    name = $0
    sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
    total++
    reason_next = 0
    next
  }
  reason_next {
    reason[name] = $0 == "" ? "(no reason given)" : $0
    reason_next = 0
    next
  }
  /: Skipped$/ { reason_next = 1; next }
  /^SKIPPED: / {
    text = $0
    sub(/^SKIPPED: /, "", text)
    reason[name] = text
  }
  END {
    # No test ran: the run only listed them (ctest -N), or found none.
    if (total == 0) exit
    skipped = 0
    for (test in reason) {
      skipped++
      count[reason[test]]++
    }
    if (skipped == 0) {
      printf "\nAll %d tests ran; none was skipped.\n", total
      exit
    }
    printf "\n%d of %d tests were skipped, and did not test anything:\n", skipped, total
    for (text in count) printf "%4d  %s\n", count[text], text | "sort -rn"
    close("sort -rn")
    print "README.md (Quick start) says how to run them."
  }
' "$log" || true
