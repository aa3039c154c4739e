"""Runs pytest on the given test files, or reports a skip (status 77) when pytest or numpy is not
installed (Debian: python3-pytest, python3-numpy; scripts/install-deps.sh --all)."""
import importlib.util
import sys

missing = [m for m in ("pytest", "numpy") if importlib.util.find_spec(m) is None]
if missing:
    print(f"skipped: {', '.join(missing)} not installed for {sys.executable}")
    sys.exit(77)

import pytest  # noqa: E402

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]]))
