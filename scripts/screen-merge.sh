#!/usr/bin/env bash
# Joins the parts of a chunked table (sematrix or sesuperpose --pairs outputs, in chunk order) into
# one table with one header: the first line of every part is its header, and all must be the same.
# The result is written beside OUT under a temporary name and renamed to OUT only when complete,
# so OUT is never a partial table; nothing is written when a part is missing or unreadable.
#
#   scripts/screen-merge.sh OUT PART...
#
# Exit status: 0 written; 1 a part is missing, empty or has another header, or OUT cannot be
# written; 2 bad command line.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 OUT PART..." >&2
  exit 2
fi
out=$1
shift

header=""
for part in "$@"; do
  if [ "$part" -ef "$out" ]; then
    echo "screen-merge: $part is the output file" >&2
    exit 1
  fi
  if [ ! -f "$part" ] || [ ! -r "$part" ]; then
    echo "screen-merge: missing part $part" >&2
    exit 1
  fi
  line=""
  IFS= read -r line < "$part" || true
  if [ "${line:0:1}" != "#" ]; then
    echo "screen-merge: $part does not start with a '#' header line" >&2
    exit 1
  fi
  if [ -z "$header" ]; then
    header=$line
  elif [ "$line" != "$header" ]; then
    echo "screen-merge: $part has another header than $1" >&2
    exit 1
  fi
done

# The temporary name is known before the file exists, so that a signal at any moment finds it.
tmp=$(dirname -- "$out")/.$(basename -- "$out").$HOSTNAME.$$
trap '[ "$BASHPID" != "$$" ] || rm -f -- "$tmp"' EXIT  # this shell's, not a subshell's
trap 'exit 130' INT
trap 'exit 143' TERM
{
  printf '%s\n' "$header"
  for part in "$@"; do tail -n +2 -- "$part"; done
} > "$tmp"
mv -f -- "$tmp" "$out"
