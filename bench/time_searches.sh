#!/bin/sh
# Wall-clock times of seeded sesuperpose searches on one thread and on all cores, with the ratios.
# Usage: bench/time_searches.sh BUILD_DIR   (the build directory that holds driver/sesuperpose)
set -eu
build=${1:?usage: $0 BUILD_DIR}
tool="$build/driver/sesuperpose"
examples=$(cd "$(dirname "$0")/../examples" && pwd)
[ -x "$tool" ] || { echo "no sesuperpose in $build/driver" >&2; exit 1; }
cores=$(nproc)

# Seconds of wall-clock time of one run, output discarded.
seconds() {
  start=$(date +%s.%N)
  "$tool" "$@" > /dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

printf '%-8s %-16s %10s %10s %8s\n' method pair "1 thread" "$cores thr." ratio
for pair in "1a8o.se il2.se" "1hpv.se il2.se"; do
  set -- $pair
  for method in grid anneal; do
    one=$(seconds --method "$method" --seed 1 --threads 1 "$examples/$1" "$examples/$2")
    all=$(seconds --method "$method" --seed 1 --threads "$cores" "$examples/$1" "$examples/$2")
    printf '%-8s %-16s %9.2fs %9.2fs %7.1fx\n' "$method" "${1%.se}-${2%.se}" "$one" "$all" \
      "$(awk -v a="$one" -v b="$all" 'BEGIN { print a / b }')"
  done
done
