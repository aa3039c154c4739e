#!/usr/bin/env bash
# One task of a screen made by screen-slurm.sh or screen-parallel.sh:
#
#   screen-task.sh OUTDIR matrix I   # sematrix --top K --chunk I/N -> OUTDIR/nearest/part-I.tsv
#   screen-task.sh OUTDIR top        # joins them -> OUTDIR/nearest.tsv, the pair list
#   screen-task.sh OUTDIR search I   # sesuperpose --pairs --chunk I/N -> OUTDIR/superpositions/part-I.tsv
#   screen-task.sh OUTDIR merge      # joins them -> OUTDIR/superpositions.tsv
#
# I defaults to SLURM_ARRAY_TASK_ID. A task whose file exists has nothing to do; otherwise its
# output goes to a temporary name in the same folder and is renamed when the tool has succeeded,
# so a killed task leaves no file under the final name and running a task again is always safe.
# Threads: SLURM_CPUS_PER_TASK, else SCREEN_THREADS, else all cores. Any failure of the tool
# (an unreadable file, a protein without planes, a full disk) fails the task, its log says why.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 OUTDIR matrix|top|search|merge [I]" >&2
  exit 2
fi
outdir=$1
step=$2
[ -f "$outdir/settings" ] || { echo "screen-task: no screen in $outdir" >&2; exit 1; }
# shellcheck source=/dev/null
source "$outdir/settings"  # workdir list list_sum chunks top bin scripts search_opts
cd "$workdir"
threads=${SLURM_CPUS_PER_TASK:-${SCREEN_THREADS:-0}}
sematrix=${bin:+$bin/}sematrix
sesuperpose=${bin:+$bin/}sesuperpose

index=""
if [ "$step" = matrix ] || [ "$step" = search ]; then
  index=${3:-${SLURM_ARRAY_TASK_ID:-}}
  if ! [[ "$index" =~ ^[0-9]+$ ]] || [ "$index" -lt 1 ] || [ "$index" -gt "$chunks" ]; then
    echo "screen-task: $step needs a chunk number from 1 to $chunks" >&2
    exit 2
  fi
fi
part() { printf '%s/%s/part-%04d.tsv' "$outdir" "$1" "$2"; }
parts() {
  local i
  for ((i = 1; i <= chunks; i++)); do part "$1" "$i"; echo; done
}

case "$step" in
  matrix) final=$(part nearest "$index") ;;
  top) final=$outdir/nearest.tsv ;;
  search) final=$(part superpositions "$index") ;;
  merge) final=$outdir/superpositions.tsv ;;
  *) echo "screen-task: unknown step $step" >&2; exit 2 ;;
esac
if [ -f "$final" ]; then
  echo "screen-task: $final is already there" >&2
  exit 0
fi

tmp=""
# Only this shell removes it, not a subshell that a signal ends.
trap '[ "$BASHPID" != "$$" ] || [ -z "$tmp" ] || rm -f -- "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
start=$SECONDS
case "$step" in
  matrix | search)
    # Named before it exists, so that a signal at any moment finds it.
    tmp=$(dirname -- "$final")/.$(basename -- "$final").$HOSTNAME.$$
    if [ "$step" = matrix ]; then
      "$sematrix" --list "$list" --top "$top" --chunk "$index/$chunks" --threads "$threads" -o "$tmp"
    else
      "$sesuperpose" --pairs "$outdir/nearest.tsv" --chunk "$index/$chunks" --threads "$threads" \
        --quiet "${search_opts[@]}" > "$tmp"
    fi
    mv -f -- "$tmp" "$final"
    tmp=""
    ;;
  top)
    mapfile -t files < <(parts nearest)
    "$scripts/screen-merge.sh" "$final" "${files[@]}"
    ;;
  merge)
    mapfile -t files < <(parts superpositions)
    "$scripts/screen-merge.sh" "$final" "${files[@]}"
    ;;
esac
echo "screen-task: $step${index:+ $index/$chunks} done in $((SECONDS - start)) s: $final" >&2
