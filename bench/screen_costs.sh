#!/usr/bin/env bash
# What each step of a screen costs, on N generated sample-like SE files (default 2000): the
# nearest-partner step (sematrix --top K, n (n - 1) ordered pairs) beside the all-vs-all matrix
# (n (n - 1) / 2 pairs) in pairs per second, on all cores and on one, and the searches of the first
# S pairs (default 8) of the partner list in searches per hour per core, for each method.
# Usage: bench/screen_costs.sh [BUILD_DIR] [N] [K] [S]   (BUILD_DIR built with benchmarks)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
n=${2:-2000}
k=${3:-5}
s=${4:-8}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/sematrix_gen" "$work/data" "$n"
cd "$work"
ls data/*.se > list.txt
cat data/*.se > /dev/null  # from the page cache from now on

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
cores=$(nproc)
pairs=$((n * (n - 1)))
echo "screen costs: $n proteins, --top $k, $cores cores, load $(cut -d' ' -f1 /proc/loadavg)"
for threads in 0 1; do
  used=$([ "$threads" -eq 0 ] && echo "$cores" || echo 1)
  for what in top matrix; do
    t0=$(now)
    if [ "$what" = top ]; then
      "$build/driver/sematrix" --list list.txt --top "$k" --threads "$threads" -o nearest.tsv
      p=$pairs
    else
      "$build/driver/sematrix" --list list.txt --threads "$threads" -o /dev/null
      p=$((pairs / 2))
    fi
    t=$(seconds "$t0" "$(now)")
    awk -v t="$t" -v p="$p" -v c="$used" -v w="$what" \
      'BEGIN { printf "  %-6s %8.3f s on %2d core(s): %6.1f M pairs/s, %5.2f M pairs/s per core\n",
               w, t, c, p / t / 1e6, p / t / c / 1e6 }'
  done
done
head -n $((s + 1)) nearest.tsv > pairs.tsv
planes=$(awk -F'\t' 'NR > 1 { a += $5; b += $6 } END { printf "%.0f x %.0f", a / (NR - 1), b / (NR - 1) }' pairs.tsv)
echo "  searches: the first $s pairs (mean plane counts $planes)"
for method in anneal grid; do
  for threads in 1 0; do
    t0=$(now)
    "$build/driver/sesuperpose" --pairs pairs.tsv --method "$method" --seed 1 --threads "$threads" \
      --quiet > table.tsv
    t=$(seconds "$t0" "$(now)")
    used=$([ "$threads" -eq 0 ] && echo "$cores" || echo 1)
    awk -v t="$t" -v s="$s" -v c="$used" -v m="$method" \
      'BEGIN { printf "  %-6s on %2d core(s): %7.2f s per search, %6.0f searches per hour per core\n",
               m, c, t / s, 3600 * s / t / c }'
  done
done
