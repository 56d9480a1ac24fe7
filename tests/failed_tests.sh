#!/usr/bin/env bash
# After a ctest run that failed: each failed test with the last lines of its
# output, so that the end of a long log (all that some readers keep) still
# says what broke and how.
#
#   tests/failed_tests.sh BUILD_DIR [LINES]
log=$1/Testing/Temporary/LastTest.log
lines=${2:-40}
[ -r "$log" ] || exit 0
awk -v keep="$lines" '
/^[0-9]+\/[0-9]+ Test: / { name = $3; n = 0; inside = 0; next }
/^Output:$/ { inside = 1; getline; next }
/^<end of output>$/ { inside = 0; next }
inside == 1 { out[n++] = $0; next }
/^Test time =/ { took = $4 " s"; next }
/^Test Failed\.$/ {
    print "=== failed: " name " (after " took ")"
    for (i = (n > keep ? n - keep : 0); i < n; i++) print out[i]
}' "$log"
