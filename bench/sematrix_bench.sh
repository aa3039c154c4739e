#!/usr/bin/env bash
# Times sematrix all-vs-all over N generated SE files (default 10000, about 50 million pairs) on
# all cores (OMP_NUM_THREADS honoured) against the floor of reading the files plus one pass over
# the non-empty bins of every pair, and shows that peak memory follows the number of proteins, not
# of pairs. Given a second build directory (an earlier version's), times its sematrix beside this
# one on the same profile file, run after run, and checks that both write the same rows.
# SEMATRIX_CHUNKS="1/25 13/25 25/25" times those chunks of the matrix instead of the whole of it
# (pairs per second per core over the chunks' pairs).
# Usage: bench/sematrix_bench.sh [BUILD_DIR] [N] [BEFORE_BUILD_DIR]   (BUILD_DIR built with
# benchmarks, default build; needs GNU time, /usr/bin/time: Debian package time)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
n=${2:-10000}
before=${3:+$(cd "$3" && pwd)}
chunks=${SEMATRIX_CHUNKS:-}
threads=${OMP_NUM_THREADS:-$(nproc --all)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/sematrix_gen" "$work/data" "$n"
cd "$work"
# Warm the page cache so that both runs read from memory.
cat data/*.se > /dev/null

measure() {  # label, command...: wall seconds and peak RSS from GNU time
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$work/out" 2> "$work/err" || {
    cat "$work/err" >&2
    exit 1
  }
  read -r wall rss < "$work/time"
  printf '%-40s %8.2f s  %8d MiB\n' "$label" "$wall" $((rss / 1024))
}

pairs=$((n * (n - 1) / 2))
echo "sematrix benchmark: $n proteins, $pairs pairs, $(nproc --all) cores, $threads threads"
if [ -z "$chunks" ]; then
  measure "floor: read + one pass over bins" "$build/bench/sematrix_baseline" data
  floor=$wall
  sed 's/^/  /' "$work/out"
  measure "sematrix data -o /dev/null" "$build/driver/sematrix" data -o /dev/null
  matrix=$wall
  measure "sematrix data -o matrix.tsv" "$build/driver/sematrix" data -o matrix.tsv
  echo "  matrix.tsv: $(stat -c %s matrix.tsv) bytes, $(($(wc -l < matrix.tsv) - 1)) rows"
  rm -f matrix.tsv
  awk -v m="$matrix" -v f="$floor" 'BEGIN { printf "ratio sematrix / floor: %.2f\n", m / f }'
fi

if [ -n "$before" ] || [ -n "$chunks" ]; then
  # The matrix from one profile file (no SE parsing), whole or in the chunks given.
  "$build/driver/sematrix" --save-profiles profiles.seprof data
  for version in ${before:+before} after; do
    bin=$build
    [ "$version" = before ] && bin=$before
    total=0
    chunk_pairs=0
    for c in ${chunks:-1/1}; do
      measure "$version: --profiles, chunk $c -o /dev/null" \
        "$bin/driver/sematrix" --profiles profiles.seprof --chunk "$c" -o /dev/null
      total=$(awk -v a="$total" -v b="$wall" 'BEGIN { print a + b }')
      "$bin/driver/sematrix" --profiles profiles.seprof --chunk "$c" --no-header \
        | sha256sum | cut -c1-16 >> "rows-$version"
      i=${c%/*}
      k=${c#*/}
      chunk_pairs=$((chunk_pairs + pairs * i / k - pairs * (i - 1) / k))
    done
    awk -v p="$chunk_pairs" -v s="$total" -v t="$threads" -v v="$version" \
      'BEGIN { printf "%s: %d pairs in %.2f s: %.2f M pairs/s/core\n", v, p, s, p / s / t / 1e6 }'
  done
  if [ -n "$before" ]; then
    if cmp -s rows-before rows-after; then echo "same rows: yes"; else echo "same rows: NO"; fi
  fi
fi

[ -n "$chunks" ] && exit 0
echo "peak memory against the number of proteins (pairs grow with the square):"
for m in $((n / 4)) $((n / 2)) "$n"; do
  ls data | sed -n "1,${m}s|^|data/|p" > list
  measure "  $m proteins" "$build/driver/sematrix" --list list -o /dev/null
done
