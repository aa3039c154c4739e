"""Shared fixtures of the Python module's tests: the sample files and the tools built beside the
module (their paths come from ctest's environment)."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

EXAMPLES = Path(os.environ.get("SE_EXAMPLES_DIR", Path(__file__).resolve().parents[2] / "examples"))
SAMPLES = ["1a8o.se", "1hpv.se", "2beg.se", "il2.se"]


def tool(name):
    path = os.environ.get(name.upper() + "_EXE")
    if not path:
        pytest.skip(f"{name.upper()}_EXE not set (run through ctest)")
    return path


@pytest.fixture
def samples(tmp_path):
    """A folder with copies of the sample files (secompare writes its result file beside them)."""
    for name in SAMPLES:
        shutil.copy(EXAMPLES / name, tmp_path / name)
    return tmp_path


def run(args, cwd=None):
    done = subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout
