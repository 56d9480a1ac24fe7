#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a bounded time. Fails on any
# finding; the input that caused it is left in the artifacts folder, to be
# copied into tests/fuzz/regressions/<target>/ once the fault is mended.
#
#   FUZZ_BUILD    build folder (default build-fuzz)
#   FUZZ_SECONDS  run time of each target (default 60)
#   FUZZ_TARGETS  which targets (default all)
#   JOBS          build jobs (default: one a core, as memory allows)
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${FUZZ_BUILD:-build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
targets=(${FUZZ_TARGETS:-config_read format_expand log_reading command_line config_roundtrip})
jobs="${JOBS:-$(sh tools/jobs.sh)}"

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
mkdir -p "$build"
if ! { [ -f "$build/CMakeCache.txt" ] ||
       cmake -S . -B "$build" -DTHERMLET_TESTS=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags"; } \
     >"$build/fuzz-build.log" 2>&1 ||
   ! cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}" >>"$build/fuzz-build.log" 2>&1; then
  cat "$build/fuzz-build.log"
  echo "fuzz: the targets did not build"
  exit 1
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

# The targets run side by side, each on a working corpus of its own seeded
# from the saved inputs, so that nothing new lands in the source tree.
pids=()
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  src="tests/fuzz"
  dirs=("$work/corpus" "$src/corpus/$t")
  [ -d "$src/regressions/$t" ] && dirs+=("$src/regressions/$t")
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "${dirs[@]}" >"$work/log" 2>&1 &
  pids+=($!)
done

failed=0
passed=0
printf '%-18s %12s %8s %s\n' target executions seconds findings
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  work="$build/fuzz-work/$t"
  status=0
  wait "${pids[$i]}" || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)"
  took="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/log" | tail -1)"
  findings="$(find "$work/artifacts" -type f | wc -l)"
  printf '%-18s %12s %8s %s\n' "$t" "${runs:-?}" "${took:-?}" "$findings"
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    failed=$((failed + 1))
    echo "---- $t: exit status $status; the end of its log:"
    tail -40 "$work/log"
    find "$work/artifacts" -type f -exec echo "finding: {}" \;
  else
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
