#!/bin/sh
# Seconds to certify the global optimum at a relative gap of 1e-3, on one thread and on all cores.
# Usage: bench/time_global.sh BUILD_DIR   (the build directory that holds bench/bench_global)
set -eu
build=${1:?usage: $0 BUILD_DIR}
tool="$build/bench/bench_global"
here=$(cd "$(dirname "$0")" && pwd)
examples="$here/../examples"
[ -x "$tool" ] || { echo "no bench_global in $build/bench" >&2; exit 1; }
cores=$(nproc)

# The seconds figure of one run.
seconds() { "$tool" "$@" | sed -n 's/.*evaluations, \([0-9.]*\) s;.*/\1/p'; }

printf '%-28s %10s %10s %10s %8s\n' pair planes "1 thread" "$cores thr." ratio
run() {
  name=$1
  shift
  planes=$("$tool" "$@" --threads "$cores" | sed -n 's/^\([0-9]* x [0-9]*\) planes.*/\1/p' | tr -d ' ')
  one=$(seconds "$@" --threads 1)
  all=$(seconds "$@" --threads "$cores")
  printf '%-28s %10s %9.2fs %9.2fs %7.1fx\n' "$name" "$planes" "$one" "$all" \
    "$(awk -v a="$one" -v b="$all" 'BEGIN { print a / b }')"
}
run "1a8o / il2" "$examples/1a8o.se" "$examples/il2.se"
run "2beg / il2, centred" "$examples/2beg.se" "$examples/il2.se" --centre
run "1hpv / il2" "$examples/1hpv.se" "$examples/il2.se"
run "1hpv / 1tii chain A, centred" "$examples/1hpv.se" "$here/data/1tii-a.se" --centre
run "1hpv / turned copy" "$examples/1hpv.se" --turned
