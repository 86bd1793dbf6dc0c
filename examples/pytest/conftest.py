"""Fixtures that give each test its own `vop` and its own handshake directory.

The program under test is `stub-vop`: from $STUB_VOP when set (the path of a build), else the
one on PATH. Each test gets a `bin/vop` link to it first on PATH, and a fresh STUB_VOP_DIR.
"""
import os
import shutil
import subprocess

import pytest


@pytest.fixture
def vop_env(tmp_path):
    program = os.environ.get("STUB_VOP") or shutil.which("stub-vop")
    if program is None:
        pytest.skip("stub-vop is neither on PATH nor named by STUB_VOP")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "vop").symlink_to(os.path.abspath(program))
    handshake = tmp_path / "handshake"
    handshake.mkdir()
    return dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}",
                STUB_VOP_DIR=str(handshake))


@pytest.fixture
def handshake(vop_env):
    return vop_env["STUB_VOP_DIR"]


@pytest.fixture
def vop(vop_env):
    """Runs `vop` with the given words and `input`, or with standard input closed, so that
    `send` answers at once."""
    def run(*words, check=True, input=None):
        stdin = subprocess.DEVNULL if input is None else None
        return subprocess.run(["vop", *words], env=vop_env, stdin=stdin, input=input,
                              capture_output=True, text=True, check=check)
    return run
