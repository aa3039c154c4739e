"""Builds the extension secompare._secompare with the project's CMake build (python/CMakeLists.txt)
for the interpreter running pip; pyproject.toml holds the rest of the package's description."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"^project\(secompare VERSION ([0-9.]+)", text, re.MULTILINE)
    if not match:
        raise RuntimeError("CMakeLists.txt: no 'project(secompare VERSION ...)' line")
    return match.group(1)


class CMakeBuild(build_ext):
    """Configures the project (no tests, no benchmarks) in the build folder and builds the module's
    target only; the folder is kept, so a second install rebuilds only what changed."""

    def build_extension(self, ext):
        if shutil.which("cmake") is None:
            raise RuntimeError("building secompare needs CMake (Debian: apt-get install cmake)")
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        # The cores this process may use (taskset, cgroups), not all the machine's.
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(cores or 1)
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                        "-DBUILD_TESTING=OFF", "-DSECOMPARE_BENCHMARKS=OFF", "-DSECOMPARE_PYTHON=ON",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        cache = (build / "CMakeCache.txt").read_text(encoding="utf-8", errors="replace")
        if not (build / "python" / "secompare").is_dir() or "pybind11_DIR:PATH=/" not in cache:
            raise RuntimeError("the Python module cannot be built here: it needs the interpreter's "
                               "headers and pybind11 (Debian: apt-get install python3-dev pybind11-dev)")
        subprocess.run(["cmake", "--build", str(build), "--target", "se_python", "--parallel", jobs],
                       check=True)
        built = sorted((build / "python" / "secompare").glob("_secompare*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one built module in {build / 'python' / 'secompare'}, found {built}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


# setuptools' own files go beside the CMake build folders (build*/), not into the source tree.
os.makedirs(ROOT / "build-pip", exist_ok=True)
setup(
    version=project_version(),
    ext_modules=[Extension("secompare._secompare", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
)
