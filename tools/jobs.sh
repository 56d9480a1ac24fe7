#!/bin/sh
# How many jobs make and ctest run at once: one a core, but no more than the
# memory available now holds, so that a build beside others on a shared
# machine is not killed for memory. The largest compiler process of the
# build takes about 650 MB (a test file under the sanitizers; 500 MB without).
#
# THERMLET_MEMINFO names another meminfo file, for this script's tests.
per_job_kb=665600
cores=$(nproc 2>/dev/null || echo 1)
available_kb=$(awk '/^MemAvailable:/ { print $2 }' "${THERMLET_MEMINFO:-/proc/meminfo}" 2>/dev/null)
jobs=$cores
if [ -n "$available_kb" ]; then
  by_memory=$((available_kb / per_job_kb))
  [ "$by_memory" -ge "$jobs" ] || jobs=$by_memory
fi
[ "$jobs" -ge 1 ] || jobs=1
echo "$jobs"
