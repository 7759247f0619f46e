"""Shared pieces of the package's tests: scratch queue directories and the
helper processes (a producer, a consumer) run with this same interpreter."""

from __future__ import annotations

import os
import random
import string
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Dict, List, Optional

import pytest

SOURCE_ROOT = Path(__file__).resolve().parent.parent.parent


def build_dir() -> Path:
    """The Linux build the tests use (scripts/test.sh passes its own)."""
    return Path(os.environ.get("QUORVEL_BUILD_DIR", SOURCE_ROOT / "build" / "linux"))


@pytest.fixture
def queue_dir(tmp_path: Path) -> Path:
    """A fresh queue directory with its two folders, named with a random
    four-character tail: the queue names its lock after it."""
    tag = "".join(random.choice(string.ascii_lowercase) for _ in range(4))
    folder = tmp_path / ("queue-" + tag)
    (folder / "Attachment").mkdir(parents=True)
    (folder / "Archive").mkdir()
    return folder


def run_python(
    code: str,
    *args: str,
    env: Optional[Dict[str, str]] = None,
    python: str = sys.executable,
    timeout: float = 60,
) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with `args` as sys.argv[1:]."""
    return subprocess.run(
        [python, "-c", textwrap.dedent(code), *args],
        env=env if env is not None else dict(os.environ),
        capture_output=True,
        timeout=timeout,
    )


def start_python(code: str, *args: str, env: Optional[Dict[str, str]] = None) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        env=env if env is not None else dict(os.environ),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )


def environment(**changes: Optional[str]) -> Dict[str, str]:
    """This process's environment with `changes` (None removes a name)."""
    env = dict(os.environ)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def lines(raw: bytes) -> List[str]:
    return raw.decode("utf-8", "replace").splitlines()
