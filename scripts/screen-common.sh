# Shared by screen-slurm.sh and screen-parallel.sh (sourced, not run): the settings of a screen
# folder and the parts still to make.
#
# A screen folder holds `settings` (what the tasks run), nearest/part-NNNN.tsv (sematrix --top,
# one slice of the proteins each), nearest.tsv (their join: the pair list), superpositions/
# part-NNNN.tsv (sesuperpose --pairs, one slice of the pair list each), superpositions.tsv (their
# join) and logs/. Every file appears under its final name only when complete, so a rerun makes
# exactly what is missing.

screen_scripts=$(cd "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)

screen_die() {
  echo "$(basename -- "$0"): $*" >&2
  exit 1
}

# The operands after a driver's options: LIST CHUNKS OUTDIR [-- SEARCH OPTIONS...]; sets list,
# chunks, outdir and search_opts, or calls the driver's usage.
screen_operands() {
  [ $# -ge 3 ] || usage
  list=$1 chunks=$2 outdir=$3
  shift 3
  if [ $# -gt 0 ]; then
    [ "$1" = "--" ] || usage
    shift
  fi
  search_opts=("$@")
}

# Checks the arguments and writes OUTDIR/settings, or checks that the one there is the same.
# In: list chunks outdir top bin search_opts (array). Out: outdir (absolute).
screen_init() {
  [ -f "$list" ] && [ -r "$list" ] || screen_die "cannot read list $list"
  [[ "$chunks" =~ ^[1-9][0-9]*$ ]] || screen_die "N must be a positive number of chunks, got '$chunks'"
  [[ "$top" =~ ^[1-9][0-9]*$ ]] || screen_die "--top must be a positive number, got '$top'"
  if [ -n "$bin" ]; then
    [ -x "$bin/sematrix" ] && [ -x "$bin/sesuperpose" ] || screen_die "no sematrix and sesuperpose in $bin"
    bin=$(cd "$bin" && pwd)
  else
    command -v sematrix > /dev/null && command -v sesuperpose > /dev/null ||
      screen_die "sematrix and sesuperpose are not on the PATH (or give --bin DIR)"
  fi
  mkdir -p "$outdir/nearest" "$outdir/superpositions" "$outdir/logs"
  outdir=$(cd "$outdir" && pwd)
  # What the rows depend on; the thread counts do not belong here.
  local workdir=$PWD scripts=$screen_scripts list_sum
  list_sum=$(sha256sum < "$list")
  list_sum=${list_sum%% *}
  local settings
  settings=$(declare -p workdir list list_sum chunks top bin scripts search_opts)
  if [ -f "$outdir/settings" ]; then
    [ "$(cat "$outdir/settings")" = "$settings" ] ||
      screen_die "$outdir holds a screen with other settings (see $outdir/settings): use another folder"
  else
    local tmp
    tmp=$(mktemp "$outdir/.settings.XXXXXX")
    printf '%s\n' "$settings" > "$tmp"
    mv -f -- "$tmp" "$outdir/settings"
  fi
}

# The chunk numbers (1..chunks) whose part STEP/part-NNNN.tsv does not exist yet, as an array
# list for sbatch ("1-3,7"); empty when all exist.
screen_missing() {
  local step=$1 i from="" ranges=""
  for ((i = 1; i <= chunks + 1; i++)); do
    if [ "$i" -le "$chunks" ] && [ ! -f "$(printf '%s/%s/part-%04d.tsv' "$outdir" "$step" "$i")" ]; then
      [ -n "$from" ] || from=$i
    elif [ -n "$from" ]; then
      [ -z "$ranges" ] || ranges+=","
      if [ "$from" -eq $((i - 1)) ]; then ranges+="$from"; else ranges+="$from-$((i - 1))"; fi
      from=""
    fi
  done
  printf '%s' "$ranges"
}
