"""The pytest plugin: a `stub_vop` fixture giving each test its own `vop`.

While the test runs, PATH starts with the fixture's `bin_dir` and STUB_VOP_DIR names its
handshake directory in `os.environ` too, so that software under test started without an
explicit environment finds both; both are restored after the test.
"""

from __future__ import annotations

from typing import Iterator

import pytest

from . import StubVop


@pytest.fixture
def stub_vop(monkeypatch: pytest.MonkeyPatch) -> Iterator[StubVop]:
    """A `stub_vop.StubVop`: `dir`, `bin_dir`, `program`, `env`, `arm()`, `fired()`,
    `rearm()`, `calls()`, `fault(...)`, `clear_fault(...)`, `run(...)` and `start(...)`."""
    with StubVop() as vop:
        monkeypatch.setenv("PATH", vop.env["PATH"])
        monkeypatch.setenv("STUB_VOP_DIR", vop.env["STUB_VOP_DIR"])
        yield vop
