#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a bounded time.
#   scripts/ci-fuzz.sh [SECONDS_PER_TARGET]     default 60
# A broken rule, crash, leak or hang fails the run; the input is copied into fuzz/corpus/TARGET/,
# where, once committed, it is replayed by every later run and by the test suite.
# Each target is one process on one core: as many run at once as there are cores (SE_FUZZ_JOBS),
# so each still gets its full time.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build="${SE_FUZZ_BUILD:-build-fuzz}"
jobs="${SE_FUZZ_JOBS:-$(nproc)}"
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
targets=(reader report energy pruning screen)
logs="$build/logs"
rm -rf "$logs" && mkdir -p "$logs"

fuzz() {  # one target; its output goes to $logs/TARGET.log
  local target=$1 scratch artifacts seeds
  # New inputs go to a scratch directory: the committed corpus is only read.
  scratch="$(mktemp -d)"
  artifacts="$build/artifacts/$target"
  rm -rf "$artifacts" && mkdir -p "$artifacts"
  seeds=("fuzz/corpus/$target")
  [ "$target" = reader ] && seeds+=(examples)
  "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$scratch" "${seeds[@]}" > "$logs/$target.log" 2>&1
  local status=$?
  rm -rf "$scratch"
  return "$status"
}

running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== fuzz_$target for ${seconds} s"
  { fuzz "$target" && touch "$logs/$target.ok"; } &
  running=$((running + 1))
done
wait

status=0
for target in "${targets[@]}"; do
  echo "== fuzz_$target"
  cat "$logs/$target.log"
  [ -e "$logs/$target.ok" ] && continue
  status=1
  echo "fuzz_$target: failed"
  for input in "$build/artifacts/$target"/*; do
    [ -e "$input" ] || continue
    cp "$input" "fuzz/corpus/$target/"
    echo "fuzz_$target: input kept as fuzz/corpus/$target/$(basename "$input")"
  done
done
exit "$status"
