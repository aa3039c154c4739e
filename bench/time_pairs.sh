#!/bin/sh
# `sesuperpose --pairs` over N pairs of the sample files against N single runs of the same pairs,
# and N runs that only start up (a protein without planes ends them before any search).
# Usage: bench/time_pairs.sh BUILD_DIR [N] [METHOD]
set -eu
build=${1:?usage: $0 BUILD_DIR [N] [METHOD]}
n=${2:-100}
method=${3:-anneal}
tool=$(cd "$build" && pwd)/driver/sesuperpose
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$(dirname "$0")"/../examples/*.se "$work"
cd "$work"
printf 'Database Code: NONE\nNumber of SP planes: 0\n' > empty.se
set -- 1a8o.se 1hpv.se 2beg.se il2.se
i=0
: > pairs.tsv
while [ "$i" -lt "$n" ]; do
  for a in 1a8o.se 1hpv.se 2beg.se; do
    for b in 1hpv.se 2beg.se il2.se; do
      [ "$a" = "$b" ] && continue
      [ "$i" -lt "$n" ] && printf '%s\t%s\n' "$a" "$b" >> pairs.tsv
      i=$((i + 1))
    done
  done
done

now() { date +%s.%N; }
t0=$(now)
"$tool" --quiet --method "$method" --seed 1 --pairs pairs.tsv > table.tsv
t1=$(now)
while IFS="$(printf '\t')" read -r a b; do
  "$tool" --quiet --method "$method" --seed 1 "$a" "$b" > /dev/null
done < pairs.tsv
t2=$(now)
while IFS="$(printf '\t')" read -r a b; do
  "$tool" --quiet "$a" empty.se > /dev/null 2>&1 || true
done < pairs.tsv
t3=$(now)
awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v n="$n" 'BEGIN {
  pairs = b - a; single = c - b; startup = d - c
  printf "--pairs over %d pairs: %.2f s\n%d single runs: %.2f s\n%d start-ups: %.2f s\n", n, pairs, n, single, n, startup
  printf "single runs minus start-up: %.2f s; --pairs / that = %.3f\n", single - startup, pairs / (single - startup)
}'
