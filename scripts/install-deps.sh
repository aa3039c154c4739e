#!/usr/bin/env bash
# Installs the Debian packages this project needs.
#   scripts/install-deps.sh         what the build and the tools need (compiler, CMake, the
#                                   libraries, the Python module's headers, pip install ., the man
#                                   pages)
#   scripts/install-deps.sh --all   also what the whole test suite, fuzzing, the plots, the
#                                   cluster test and the install check need
set -euo pipefail
usage() { echo "usage: $0 [--all]" >&2; exit 2; }
all=0
case "${1-}" in
  "") ;;
  --all) all=1 ;;
  -h|--help) echo "usage: $0 [--all]"; exit 0 ;;
  *) usage ;;
esac
[ $# -le 1 ] || usage

# The build and the main job (gemmi-dev and tao-pegtl-dev: sesuperpose reads and writes full-atom
# structures with gemmi's header-only library).
packages=(cmake make g++ googletest libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  nlohmann-json3-dev pybind11-dev python3-dev python3-numpy python3-venv python3-pip
  python3-setuptools python3-wheel help2man gemmi-dev tao-pegtl-dev)
# Tests, fuzzing, plots, the ThreadSanitizer job, the cluster test and CI's sanitizer builds (ninja).
extra=(python3-gemmi python3-matplotlib python3-pytest time valgrind clang libclang-rt-14-dev
  libomp-14-dev slurmctld slurmd slurm-client munge parallel man-db bash-completion python3-scipy
  clang-format ninja-build)
[ "$all" -eq 1 ] && packages+=("${extra[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
