#!/usr/bin/env bash
# After ctest: each test that was skipped, with the reason it gave (a shell
# test's "skipped: ..." line, GoogleTest's message under "Skipped").
#
#   tests/skip_reasons.sh BUILD_DIR
log=$1/Testing/Temporary/LastTest.log
[ -r "$log" ] || exit 0
awk '
/^[0-9]+\/[0-9]+ Test: / { name = $3; reason = ""; gtest = 0; next }
/^skipped: / { reason = substr($0, 10); next }
/: Skipped$/ { gtest = 1; next }
gtest == 1 { reason = $0; gtest = 2; next }
/^<end of output>$/ { if (reason != "") skipped[name] = reason; reason = ""; gtest = 0 }
END {
    n = 0
    for (t in skipped) n++
    if (n == 0) exit
    print "Skipped, with their reasons:"
    for (t in skipped) print "  " t ": " skipped[t] | "sort"
}' "$log"
