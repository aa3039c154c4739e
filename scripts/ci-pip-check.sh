#!/usr/bin/env bash
# `pip install .` as a user does it, offline, with Debian's interpreter and packages: a fresh
# virtual environment seeing the system's site-packages (numpy, pytest), the package built from
# this checkout without build isolation or an index, then the Python tests run from another folder
# against the installed copy (the tools they compare with come from BUILD_DIR).
# Usage: scripts/ci-pip-check.sh [BUILD_DIR]   (default: build; it must be built)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -m venv --system-site-packages "$work/venv"
# A fresh build folder each time: the check builds as a new user's checkout does.
rm -rf build-pip
# As many compile jobs as this process may use cores (setup.py would take all of the machine's).
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
"$work/venv/bin/pip" install --no-index --no-build-isolation . > "$work/pip.log" 2>&1 ||
  { cat "$work/pip.log" >&2; echo "pip check: pip install . failed" >&2; exit 1; }

cd "$work"
unset PYTHONPATH
site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
"$work/venv/bin/python" - "$site" <<'PY'
import sys, secompare
assert secompare.__file__.startswith(sys.argv[1] + "/"), f"imported {secompare.__file__}, not the installed copy"
print(f"pip check: secompare {secompare.__version__} installed in {sys.argv[1]}")
PY
PYTHONDONTWRITEBYTECODE=1 SE_EXAMPLES_DIR="$root/examples" SECOMPARE_EXE="$build/driver/secompare" \
  SESUPERPOSE_EXE="$build/driver/sesuperpose" SEMATRIX_EXE="$build/driver/sematrix" \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir "$work" "$root/tests/python"
