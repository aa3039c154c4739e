#!/usr/bin/env bash
# What each step of a screen costs, on N generated sample-like SE files (default 2000): the
# nearest-partner step (sematrix --top K, n (n - 1) ordered pairs) beside the all-vs-all matrix
# (n (n - 1) / 2 pairs), and the searches of S pairs (default 8) spread over the partner list,
# for each method. Per-core rates come from the processor time of one-thread runs (user + system,
# GNU time), which a busy shared machine disturbs far less than the wall clock; the all-core runs
# give the wall clock too.
# Usage: bench/screen_costs.sh [BUILD_DIR] [N] [K] [S]   (BUILD_DIR built with benchmarks; needs
# GNU time, /usr/bin/time: Debian package time)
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

# measure COMMAND...: sets wall and cpu (seconds) from GNU time.
measure() {
  /usr/bin/time -f "%e %U %S" -o time.txt "$@" 2> err.txt || { cat err.txt >&2; exit 1; }
  read -r wall user sys < time.txt
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
}
cores=$(nproc)
pairs=$((n * (n - 1)))
echo "screen costs: $n proteins, --top $k, $cores cores, load average $(cut -d' ' -f1 /proc/loadavg)"
for threads in 1 0; do
  used=$([ "$threads" -eq 0 ] && echo "all $cores cores" || echo "1 thread")
  for what in top matrix; do
    if [ "$what" = top ]; then
      measure "$build/driver/sematrix" --list list.txt --top "$k" --threads "$threads" -o nearest.tsv
      p=$pairs
    else
      measure "$build/driver/sematrix" --list list.txt --threads "$threads" -o /dev/null
      p=$((pairs / 2))
    fi
    awk -v w="$wall" -v c="$cpu" -v p="$p" -v what="$what" -v used="$used" \
      'BEGIN { printf "  %-6s %-15s %8.2f s wall %8.2f s cpu: %6.2f M pairs per cpu-second\n",
               what, used, w, c, p / c / 1e6 }'
  done
done
# S pairs spread evenly over the list, so that every kind of sample protein takes part.
rows=$(($(wc -l < nearest.tsv) - 1))
awk -v step=$((rows / s)) -v s="$s" 'NR > 1 && (NR - 2) % step == 0 && kept < s { print; kept++ }' \
  nearest.tsv > pairs.tsv
planes=$(awk -F'\t' '{ a += $5; b += $6 } END { printf "%.0f and %.0f", a / NR, b / NR }' pairs.tsv)
echo "  searches: $s pairs of the partner list (mean plane counts $planes)"
for method in anneal grid; do
  for threads in 1 0; do
    used=$([ "$threads" -eq 0 ] && echo "all $cores cores" || echo "1 thread")
    measure "$build/driver/sesuperpose" --pairs pairs.tsv --method "$method" --seed 1 \
      --threads "$threads" --quiet > table.tsv
    awk -v w="$wall" -v c="$cpu" -v s="$s" -v m="$method" -v used="$used" \
      'BEGIN { printf "  %-6s %-15s %8.2f s wall %8.2f s cpu per search: %5.0f searches per cpu-hour\n",
               m, used, w / s, c / s, 3600 * s / c }'
  done
done
