"""The pytest plugin: a `stub_vop` fixture giving each test its own `vop`.

While the test runs, PATH starts with the fixture's `bin_dir` and STUB_VOP_DIR names its
handshake directory in `os.environ` too, so that software under test started without an
explicit environment finds both; both are restored after the test.

A run that `vop` refused fails the test that made it, unless the test called
`stub_vop.expect_refusals()`. A program that cannot be found fails the test, or skips it when
STUB_VOP_MISSING is `skip`.
"""

from __future__ import annotations

import os
from typing import Any, Generator, Iterator

import pytest

from . import RefusedCallsError, StubVop


@pytest.fixture
def stub_vop(monkeypatch: pytest.MonkeyPatch) -> Iterator[StubVop]:
    """A `stub_vop.StubVop`: `dir`, `bin_dir`, `program`, `env`, `arm()`, `fired()`,
    `rearm()`, `calls()`, `fault(...)`, `clear_fault(...)`, `expect_refusals()`, `run(...)`
    and `start(...)`."""
    try:
        vop = StubVop()
    except FileNotFoundError as missing:
        if os.environ.get("STUB_VOP_MISSING") == "skip":
            pytest.skip(str(missing))
        pytest.fail(f"{missing} (or set STUB_VOP_MISSING=skip to skip)", pytrace=False)
    # Leaving the block checks for the refused runs made after the test's own call phase (by
    # the teardown of fixtures that use this one); those of the call phase fail the test itself.
    refused = None
    try:
        with vop:
            monkeypatch.setenv("PATH", vop.env["PATH"])
            monkeypatch.setenv("STUB_VOP_DIR", vop.env["STUB_VOP_DIR"])
            yield vop
    except RefusedCallsError as error:
        refused = str(error)
    if refused is not None:
        pytest.fail(refused, pytrace=False)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Generator[
        None, Any, None]:
    outcome = yield
    report: pytest.TestReport = outcome.get_result()
    vop = getattr(item, "funcargs", {}).get("stub_vop")
    if report.when != "call" or not isinstance(vop, StubVop):
        return
    try:
        vop.check_refusals()
    except RefusedCallsError as refused:
        if report.passed and not hasattr(report, "wasxfail"):
            report.outcome = "failed"
            report.longrepr = str(refused)
        else:
            report.sections.append(("stub-vop", str(refused)))
