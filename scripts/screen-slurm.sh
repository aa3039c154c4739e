#!/usr/bin/env bash
# Submits a screen to Slurm: for the SE files of LIST, each protein's K nearest partners by energy
# distance (an array of N sematrix --top tasks, then a dependent job that joins them into the pair
# list OUTDIR/nearest.tsv), then one superposition search per pair (an array of N sesuperpose
# --pairs tasks, then a dependent job that joins them into OUTDIR/superpositions.tsv). The rows
# equal those of the one-machine commands
#
#   sematrix --list LIST --top K -o nearest.tsv
#   sesuperpose --pairs nearest.tsv SEARCH_OPTIONS > superpositions.tsv
#
# Running the same command again submits only what is missing (after a failed, cancelled or
# preempted task), so it resumes a screen; a folder started with other settings is refused.
# Give --seed in the search options so that every run of a task gives the same rows.
#
#   scripts/screen-slurm.sh [--top K] [--cpus C] [--bin DIR] [--sbatch ARG]... LIST N OUTDIR
#                           [-- SEARCH_OPTIONS...]
#
#   --top K      partners per protein (default 5)
#   --cpus C     CPUs (and tool threads) per task (default 1)
#   --bin DIR    folder of sematrix and sesuperpose (default: the PATH)
#   --sbatch ARG passed to every sbatch (e.g. --sbatch --partition=short --sbatch --time=1:00:00)
#
# Prints one line per submitted job, "STEP JOBID" (STEP: matrix, top, search, merge); nothing when
# the screen is complete. Jobs run in the current folder, logs go to OUTDIR/logs/. A step that
# fails cancels the steps after it (they depend on it with --kill-on-invalid-dep).
set -euo pipefail
source "$(dirname -- "${BASH_SOURCE[0]}")/screen-common.sh"

top=5
cpus=1
bin=""
sbatch_args=()
usage() {
  sed -n '/^#   scripts\/screen-slurm.sh/,/^#   --sbatch/p' "$0" | sed 's/^#//' >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --top) top=${2:?}; shift 2 ;;
    --cpus) cpus=${2:?}; shift 2 ;;
    --bin) bin=${2:?}; shift 2 ;;
    --sbatch) sbatch_args+=("${2:?}"); shift 2 ;;
    -h | --help) usage ;;
    -*) echo "screen-slurm.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
screen_operands "$@"
[[ "$cpus" =~ ^[1-9][0-9]*$ ]] || screen_die "--cpus must be a positive number, got '$cpus'"
command -v sbatch > /dev/null || screen_die "sbatch is not on the PATH"
screen_init

task=$screen_scripts/screen-task.sh
dependency=()
# submit STEP LOG [SBATCH OPTIONS...] -- TASK ARGS: one job depending on the previous one.
submit() {
  local step=$1 log=$2
  shift 2
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  local id
  id=$(sbatch --parsable --job-name="screen-$step" --chdir="$PWD" --cpus-per-task="$cpus" \
    --output="$outdir/logs/$log" "${dependency[@]}" "${sbatch_args[@]}" "${options[@]}" \
    "$task" "$outdir" "$@")
  id=${id%%;*}
  echo "$step $id"
  dependency=(--dependency="afterok:$id" --kill-on-invalid-dep=yes)
}

missing=$(screen_missing nearest)
[ -z "$missing" ] || submit matrix 'matrix-%a.log' --array="$missing" -- matrix
[ -f "$outdir/nearest.tsv" ] || submit top top.log -- top
missing=$(screen_missing superpositions)
[ -z "$missing" ] || submit search 'search-%a.log' --array="$missing" -- search
[ -f "$outdir/superpositions.tsv" ] || submit merge merge.log -- merge
