"""The pytest plugin: a `stub_vop` fixture giving each test its own `vop`.

While the test runs, PATH starts with the fixture's `bin_dir` and STUB_VOP_DIR names its
handshake directory in `os.environ` too, so that software under test started without an
explicit environment finds both; both are restored after the test.

What the test's runs did wrong is the companion's verdict (`stub-vop-check`), one line per
finding, `<kind>: <message>`. A run that `vop` refused fails the test that made it, unless the
test called `stub_vop.expect_refusals()`, and so does a run whose environment the client
cleared, unless the test called `stub_vop.allow_cleared_environment()`, and with them a call
log that the test changed or damaged. At the test's end, when it has passed, a call log changed
or damaged fails it, and so does a fault whose answers were not all used, unless written with
`may_go_unused=True`, and so do runs
of `vop` that the test started and left alive, which are ended, unless it called
`stub_vop.allow_left_running()`, and live runs that cannot be reached exactly: those are errors
of the test's teardown, after the teardown of the fixtures that use this one. Where the
test's own outcome is a skip, an expected failure or an unexpected pass, that outcome stands and
the refusal is an error in the test's teardown, which fails the session all the same. A program
that cannot be found fails the test, or skips it when STUB_VOP_MISSING is `skip`; one found
without its companion beside it, or with one that may not be executed, fails it all the same. Every run of
the test's directory ends itself after 10 minutes of waiting (`set_wait_limit()`), even where
the harness is killed before the teardown.
"""

from __future__ import annotations

import os
from typing import Any, Generator, Iterator

import pytest

from . import StubVop, StubVopError, _CompanionMissing


@pytest.fixture
def stub_vop(monkeypatch: pytest.MonkeyPatch) -> Iterator[StubVop]:
    """A `stub_vop.StubVop`: `dir`, `bin_dir`, `program`, `env`, `arm()`, `fired()`,
    `rearm()`, `calls()`, the assertions `assert_called(...)`, `assert_not_called(...)` and
    `assert_calls(...)`, `fault(...)`, `clear_fault(...)`, `expect_refusals()`,
    `allow_cleared_environment()`, `allow_left_running()`, `set_wait_limit(...)`,
    `make_missing()`, `make_not_executable()`, `run(...)` and `start(...)`."""
    missing = unusable = None
    try:
        vop = StubVop()
    except _CompanionMissing as error:
        unusable = str(error)
    except FileNotFoundError as error:
        missing = str(error)
    # Outside the handler, so that the report shows the message once, with no chained error.
    if unusable is not None:
        # A program without the companion that judges its runs cannot be used: never skipped.
        pytest.fail(unusable, pytrace=False)
    if missing is not None:
        if os.environ.get("STUB_VOP_MISSING") == "skip":
            pytest.skip(missing)
        pytest.fail(f"{missing} (or set STUB_VOP_MISSING=skip to skip)", pytrace=False)
    vop._set_path = lambda path: monkeypatch.setenv("PATH", path)
    # Leaving the block checks for the refused runs made after the test's own call phase (by
    # the teardown of fixtures that use this one); those of the call phase fail the test itself.
    refused = None
    try:
        with vop:
            monkeypatch.setenv("PATH", vop.env["PATH"])
            monkeypatch.setenv("STUB_VOP_DIR", vop.env["STUB_VOP_DIR"])
            yield vop
    except StubVopError as error:
        refused = str(error)
    if refused is not None:
        vop._teardown_failure = refused
        pytest.fail(refused, pytrace=False)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Generator[
        None, Any, None]:
    outcome = yield
    report: pytest.TestReport = outcome.get_result()
    vop = getattr(item, "funcargs", {}).get("stub_vop")
    if not isinstance(vop, StubVop):
        return
    failure = getattr(vop, "_teardown_failure", None)
    if report.when == "teardown" and failure is not None and hasattr(report, "wasxfail"):
        # An xfail mark takes any error of the test's for the one it expects: not this one.
        report.outcome = "failed"
        report.longrepr = failure
        del report.wasxfail
    if report.when != "call":
        return
    # The end of a test that did not pass is not judged: its answers and runs are its own
    # failure's business.
    vop._judge_end = report.passed and not hasattr(report, "wasxfail")
    if report.skipped or hasattr(report, "wasxfail") or (report.failed and call.excinfo is None):
        # A skip, an expected failure or an unexpected pass (a strict one fails with no error of
        # the test's own): the outcome stays as the test's marks made it, and the refusals are
        # left to the fixture's teardown, which reports them as an error of their own.
        return
    # A refused run and a cleared one leave the program's record of them: without it, the
    # companion is asked once, at the test's end, and a call log changed by the test fails it
    # there, in its teardown.
    if not (vop.dir / ".stub-vop" / "flagged.jsonl").exists():
        return
    try:
        vop.check_refusals()
    except StubVopError as refused:
        vop._judge_end = False
        if report.passed:
            report.outcome = "failed"
            report.longrepr = str(refused)
        else:
            report.sections.append(("stub-vop", str(refused)))
