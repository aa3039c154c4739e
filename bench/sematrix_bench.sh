#!/usr/bin/env bash
# Times sematrix all-vs-all over N generated SE files (default 10000, about 50 million pairs) on
# all cores against the floor of reading the files plus one pass over the non-empty bins of every
# pair, and shows that peak memory follows the number of proteins, not of pairs.
# Usage: bench/sematrix_bench.sh [BUILD_DIR] [N]   (BUILD_DIR built with benchmarks, default build;
# needs GNU time, /usr/bin/time: Debian package time)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
n=${2:-10000}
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

echo "sematrix benchmark: $n proteins, $((n * (n - 1) / 2)) pairs, $(nproc) cores"
measure "floor: read + one pass over bins" "$build/bench/sematrix_baseline" data
floor=$wall
sed 's/^/  /' "$work/out"
measure "sematrix data -o /dev/null" "$build/driver/sematrix" data -o /dev/null
matrix=$wall
measure "sematrix data -o matrix.tsv" "$build/driver/sematrix" data -o matrix.tsv
echo "  matrix.tsv: $(stat -c %s matrix.tsv) bytes, $(($(wc -l < matrix.tsv) - 1)) rows"
rm -f matrix.tsv
awk -v m="$matrix" -v f="$floor" 'BEGIN { printf "ratio sematrix / floor: %.2f\n", m / f }'

echo "peak memory against the number of proteins (pairs grow with the square):"
for m in $((n / 4)) $((n / 2)) "$n"; do
  ls data | sed -n "1,${m}s|^|data/|p" > list
  measure "  $m proteins" "$build/driver/sematrix" --list list -o /dev/null
done
