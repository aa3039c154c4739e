#!/bin/sh
# The searches' table: seeded grid and annealing searches and the certified global search, on one
# core and on 8 threads, this build against a base build run alternately in the same script, the
# unpruned path of this build beside them, on two real pairs (centred and as read) and generated
# sets of 65, 200, 800 and 2000 planes, with the growth exponents fitted over the generated sizes.
# Writes Markdown to standard output, progress to standard error.
#
# Usage: bench/search_table.sh NEW_BUILD BASE_BUILD > table.md
#   NEW_BUILD, BASE_BUILD: build directories with driver/sesuperpose (NEW_BUILD also
#   bench/bench_prune, which writes the generated sets, and bench/bench_unpruned).
# Settings (environment):
#   RUNS=3              runs of each build per cell, alternating; the cell shows the median
#   LONG=10             ... except where the first run of each build took over LONG seconds:
#                       that one run is the cell
#   CORE=9              the core of the one-core runs (taskset -c CORE)
#   CPUS=0-7 THREADS=8  the 8-thread runs (taskset -c CPUS ... --threads THREADS)
#   GLOBAL_LIMIT=20     --time-limit of the global search on THREADS threads; a search it stops
#                       is run once and shown as "not certified, gap G"
#   GLOBAL_LIMIT_1=60   the same on one core, run only where that build certified on THREADS
#   UNPRUNED_LIMIT=30   the unpruned search is run (once) when bench_unpruned expects it to end
#                       within this many seconds, else estimated from a sample ("est.")
# With these settings it took 17 minutes on a 15-core machine under a load average of 25-35.
#   PAIRS=all           or "quick": only the 1hpv pair and the 65- and 200-plane sets
# Variables per build (times_new, times_base, ...) are set and read through eval.
# shellcheck disable=SC2034,SC2154
set -u
new=${1:?usage: $0 NEW_BUILD BASE_BUILD}
base=${2:?usage: $0 NEW_BUILD BASE_BUILD}
runs=${RUNS:-3}
core=${CORE:-9}
cpus=${CPUS:-0-7}
threads=${THREADS:-8}
global_limit=${GLOBAL_LIMIT:-20}
global_limit_1=${GLOBAL_LIMIT_1:-60}
unpruned_limit=${UNPRUNED_LIMIT:-30}
long=${LONG:-10}
pairs=${PAIRS:-all}
here=$(cd "$(dirname "$0")" && pwd)
examples=$(cd "$here/../examples" && pwd)
for tool in "$new/driver/sesuperpose" "$base/driver/sesuperpose" "$new/bench/bench_prune"; do
  [ -x "$tool" ] || { echo "$0: no $tool" >&2; exit 1; }
done
unpruned_tool="$new/bench/bench_unpruned"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

"$new/bench/bench_prune" --sizes 65x65,200x200,800x800,2000x2000,789x784 --write-se "$work" \
  > /dev/null || { echo "$0: cannot write the generated sets" >&2; exit 1; }

note() { printf '%s\n' "$*" >&2; }

# Seconds as the table shows them.
fmt() { awk -v t="$1" 'BEGIN { if (t < 9.995) printf "%.2f", t; else if (t < 99.95) printf "%.1f", t; else printf "%.0f", t }'; }

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One run of a build's sesuperpose: wall seconds to stdout, its output in $work/out.
timed() {
  start=$(date +%s.%N)
  "$@" > "$work/out" 2> "$work/err"
  status=$?
  end=$(date +%s.%N)
  [ "$status" -eq 0 ] || { note "failed ($status): $*"; sed 's/^/  /' "$work/err" >&2; return 1; }
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

# Whether both builds' first runs took over LONG seconds: one run each is then enough (a long
# run averages the load's swings over its own length) and keeps the script's time in bounds.
long_enough() {
  awk -v a="${1:-0}" -v b="${2:-0}" -v l="$long" 'BEGIN { split(a, x, " "); split(b, y, " ");
    exit !(x[1] > l && y[1] > l) }'
}

# The result lines of a grid or annealing run, which both builds must print alike.
result_of() { grep -E '^(Best score|Euler angles \(rad\))' "$work/out"; }

# Cells of one seeded method on one core or THREADS threads: sets $cell_new, $cell_base,
# $cell_unpruned and $raw_new, $raw_base, $raw_unpruned (seconds, for the fit; empty if none).
seeded() { # method one|many first second [--no-centre]
  method=$1 width=$2 first=$3 second=$4
  shift 4
  if [ "$width" = one ]; then pin=$core n=1; else pin=$cpus n=$threads; fi
  times_new='' times_base='' differs=''
  i=0
  while [ "$i" -lt "$runs" ]; do
    t=$(timed taskset -c "$pin" "$new/driver/sesuperpose" --method "$method" --seed 1 \
      --threads "$n" "$@" "$first" "$second") && times_new="$times_new $t"
    result_of > "$work/result.new"
    t=$(timed taskset -c "$pin" "$base/driver/sesuperpose" --method "$method" --seed 1 \
      --threads "$n" "$@" "$first" "$second") && times_base="$times_base $t"
    result_of > "$work/result.base"
    cmp -s "$work/result.new" "$work/result.base" || differs=' (result differs)'
    i=$((i + 1))
    long_enough "$times_new" "$times_base" && break
  done
  raw_new=$(echo "$times_new" | median)
  raw_base=$(echo "$times_base" | median)
  cell_new=$([ -n "$raw_new" ] && echo "$(fmt "$raw_new") s" || echo failed)
  cell_base=$([ -n "$raw_base" ] && echo "$(fmt "$raw_base") s$differs" || echo failed)
  raw_unpruned='' cell_unpruned='—'
  if [ -x "$unpruned_tool" ]; then
    line=$(taskset -c "$pin" "$unpruned_tool" "$first" "$second" --method "$method" \
      --threads "$n" --limit "$unpruned_limit" "$@" 2> "$work/err")
    status=$?
    secs=$(echo "$line" | sed -n 's/.*unpruned \(est\. \)\{0,1\}\([0-9.]*\) s.*/\2/p')
    if [ -n "$secs" ]; then
      raw_unpruned=$secs
      case $line in
        *est.*) cell_unpruned="est. $(fmt "$secs") s" ;;
        *) cell_unpruned="$(fmt "$secs") s" ;;
      esac
      [ "$status" -eq 0 ] || cell_unpruned="$cell_unpruned (differs from pruned)"
    else
      cell_unpruned=failed
      note "bench_unpruned failed: $first $second $method $n"
    fi
  fi
  note "  $method $width: $cell_new | $cell_base | $cell_unpruned"
}

# The global search of one build: "certified", else "gap R" (relative gap) or "failed"; the
# run's seconds in $work/seconds.
global_once() { # build one|many first second [--no-centre]
  build=$1 width=$2 first=$3 second=$4
  shift 4
  if [ "$width" = one ]; then
    pin=$core n=1 limit=$global_limit_1
  else
    pin=$cpus n=$threads limit=$global_limit
  fi
  timed taskset -c "$pin" "$build/driver/sesuperpose" --method global --threads "$n" \
    --time-limit "$limit" "$@" "$first" "$second" > "$work/seconds" || { echo failed; return; }
  if grep -q '^Not certified' "$work/out"; then
    echo "gap $(sed -n 's/^Gap: .*(relative \([0-9.e+-]*\)).*/\1/p' "$work/out")"
  else
    echo certified
  fi
}

# Cells of the global search on one core or THREADS threads, each build alternately; a search
# the time limit stopped is not repeated. Skips a build whose $skip_new / $skip_base is set.
global_cells() { # one|many first second [--no-centre]
  width=$1
  shift
  times_new='' times_base='' gap_new='' gap_base='' failed_new='' failed_base=''
  stopped_new='' stopped_base=''
  i=0
  while [ "$i" -lt "$runs" ]; do
    for which in new base; do
      eval "skip=\${skip_$which:-} gap=\$gap_$which failed=\$failed_$which"
      [ -n "$skip" ] || [ -n "$gap" ] || [ -n "$failed" ] && continue
      eval "build=\$$which"
      outcome=$(global_once "$build" "$width" "$@")
      global_seconds=$(cat "$work/seconds")
      case $outcome in
        certified) eval "times_$which=\"\$times_$which $global_seconds\"" ;;
        gap*)
          eval "gap_$which=\"\${outcome#gap }\" stopped_$which=$global_seconds"
          ;;
        *) eval "failed_$which=yes" ;;
      esac
    done
    i=$((i + 1))
    long_enough "$times_new" "$times_base" && break
  done
  for which in new base; do
    eval "skip=\${skip_$which:-} gap=\$gap_$which failed=\$failed_$which times=\$times_$which"
    raw=''
    if [ -n "$skip" ]; then
      cell="not run"
    elif [ -n "$failed" ]; then
      cell=failed
    elif [ -n "$gap" ]; then
      eval "stopped=\$stopped_$which"
      cell="not certified, gap $(awk -v g="$gap" 'BEGIN { printf "%.2g", 100 * g }') % ($(fmt "$stopped") s)"
    else
      raw=$(echo "$times" | median)
      cell="$(fmt "$raw") s"
    fi
    eval "gcell_$which=\"\$cell\" graw_$which=\"\$raw\""
  done
  note "  global $width: $gcell_new | $gcell_base"
}

# The rows: label, first file, second file, option. The generated N x N rows also feed the fit.
gen=$work
{
  printf '%s\t%s\t%s\t%s\n' "1hpv × 1tii chain A (196 × 185), centred" "$examples/1hpv.se" \
    "$here/data/1tii-a.se" ""
  printf '%s\t%s\t%s\t%s\n' "1hpv × 1tii chain A, \`--no-centre\`" "$examples/1hpv.se" \
    "$here/data/1tii-a.se" "--no-centre"
  if [ "$pairs" = all ]; then
    printf '%s\t%s\t%s\t%s\n' "generated 789 × 784, centred" "$gen/gen-784-12.se" \
      "$gen/gen-789-11.se" ""
    printf '%s\t%s\t%s\t%s\n' "generated 789 × 784, \`--no-centre\`" "$gen/gen-784-12.se" \
      "$gen/gen-789-11.se" "--no-centre"
  fi
  sizes="65 200 800 2000"
  [ "$pairs" = all ] || sizes="65 200"
  for n in $sizes; do
    printf '%s\t%s\t%s\t%s\n' "generated $n × $n, centred" "$gen/gen-$n-12.se" \
      "$gen/gen-$n-11.se" ""
  done
} > "$work/rows"

: > "$work/grid.md"
: > "$work/anneal.md"
: > "$work/global.md"
: > "$work/fit"
tab=$(printf '\t')
while IFS="$tab" read -r label first second option; do
  note "$label"
  planes=$(echo "$label" | sed -n 's/^generated \([0-9]*\) × \1, centred$/\1/p')
  for method in grid anneal; do
    row="| $label"
    for width in one many; do
      # shellcheck disable=SC2086 # the option is one word or none
      seeded "$method" "$width" "$first" "$second" $option < /dev/null
      row="$row | $cell_new | $cell_base | $cell_unpruned"
      [ -n "$planes" ] && printf '%s %s %s %s %s %s\n' "$method" "$width" "$planes" \
        "${raw_new:--}" "${raw_base:--}" "${raw_unpruned:--}" >> "$work/fit"
    done
    echo "$row |" >> "$work/$method.md"
  done
  skip_new='' skip_base=''
  # shellcheck disable=SC2086
  global_cells many "$first" "$second" $option < /dev/null
  cells_many="$gcell_new | $gcell_base"
  [ -n "$planes" ] && printf 'global many %s %s %s -\n' "$planes" "${graw_new:--}" \
    "${graw_base:--}" >> "$work/fit"
  skip_new=$([ -n "$graw_new" ] || echo yes)
  skip_base=$([ -n "$graw_base" ] || echo yes)
  # shellcheck disable=SC2086
  global_cells one "$first" "$second" $option < /dev/null
  row="| $label | $gcell_new | $gcell_base | $cells_many |"
  [ -n "$planes" ] && printf 'global one %s %s %s -\n' "$planes" "${graw_new:--}" \
    "${graw_base:--}" >> "$work/fit"
  echo "$row" >> "$work/global.md"
done < "$work/rows"

# Least-squares slope of log(seconds) on log(planes) over the generated sizes; "n/a" when a size
# has no time (not certified, failed).
slope() { # method width column(4 new, 5 base, 6 unpruned)
  awk -v m="$1" -v w="$2" -v c="$3" '
    $1 == m && $2 == w { n++; if ($c == "-") bad = 1; else { x = log($3); y = log($c);
      sx += x; sy += y; sxx += x * x; sxy += x * y } }
    END { if (n < 2 || bad) print "n/a"; else printf "N^%.2f\n", (n * sxy - sx * sy) / (n * sxx - sx * sx) }
  ' "$work/fit"
}

# A build directory with its build type and source directory, as its CMake cache records them
# (not its commit: the source may have moved on since).
source_of() {
  dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt" 2> /dev/null)
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$1/CMakeCache.txt" 2> /dev/null)
  echo "\`$1\` (${type:-unknown}; source \`${dir:-?}\`)"
}

minutes=$(awk -v a="$started" -v b="$(date +%s)" 'BEGIN { printf "%.1f", (b - a) / 60 }')
one="1 core (\`taskset -c $core\`)"
many="$threads threads (\`taskset -c $cpus\`, \`--threads $threads\`)"
cat << EOF
Measured $(date -u '+%Y-%m-%d %H:%M') UTC by \`bench/search_table.sh $1 $2\` in $minutes minutes
(RUNS=$runs LONG=$long GLOBAL_LIMIT=$global_limit GLOBAL_LIMIT_1=$global_limit_1
UNPRUNED_LIMIT=$unpruned_limit); load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg)
after; \`nproc\` $(nproc). This build: $(source_of "$1"); previous: $(source_of "$2").

Each time is the median of $runs wall-clock runs of \`sesuperpose\` (\`--seed 1\` for grid and
anneal), the two builds alternating (one run each where both first runs took over $long s).
"unpruned" is this build's search with every evaluation scored in full (\`bench_unpruned\`, one
run, checked bit for bit against the pruned search; "est.": timed on a sample of its evaluations
spread over the search, when the whole would take over $unpruned_limit s).

#### Grid

| pair (planes) | $one: this build | previous | unpruned | $many: this build | previous | unpruned |
|---|---|---|---|---|---|---|
$(cat "$work/grid.md")

#### Anneal

| pair (planes) | $one: this build | previous | unpruned | $many: this build | previous | unpruned |
|---|---|---|---|---|---|---|
$(cat "$work/anneal.md")

#### Global (certified at the default tolerance 1e-3)

| pair (planes) | $one: this build | previous | $many: this build | previous |
|---|---|---|---|---|
$(cat "$work/global.md")

On $threads threads a search stops at \`--time-limit $global_limit\` ("not certified": the gap
it had reached, and its wall time); on one core at \`--time-limit $global_limit_1\`, and it runs
only where that build certified on $threads threads ("not run").

#### Growth over the generated sets 65 to 2000 (least-squares fit of log time on log planes)

| search | 1 core: this build | previous | unpruned | $threads threads: this build | previous | unpruned |
|---|---|---|---|---|---|---|
| grid | $(slope grid one 4) | $(slope grid one 5) | $(slope grid one 6) | $(slope grid many 4) | $(slope grid many 5) | $(slope grid many 6) |
| anneal | $(slope anneal one 4) | $(slope anneal one 5) | $(slope anneal one 6) | $(slope anneal many 4) | $(slope anneal many 5) | $(slope anneal many 6) |
| global | $(slope global one 4) | $(slope global one 5) | — | $(slope global many 4) | $(slope global many 5) | — |

n/a: some size has no time (not certified, not run or failed).

\`lscpu | head\`:

\`\`\`
$(lscpu | head)
\`\`\`
EOF
