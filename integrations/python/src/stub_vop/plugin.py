"""The pytest plugin: a `stub_vop` fixture giving each test its own `vop`.

While the test runs, PATH starts with the fixture's `bin_dir` and STUB_VOP_DIR names its
handshake directory in `os.environ` too, so that software under test started without an
explicit environment finds both; both are restored after the test.

What the test's runs did wrong is the companion's verdict (`stub-vop-check`), one line per
finding, `<kind>: <message>`. After the test's call, a run that `vop` refused fails the test
that made it, unless the test called `stub_vop.expect_refusals()`, and so does a run whose
environment the client cleared, unless the test called `stub_vop.allow_cleared_environment()`,
and with them a call log that the test changed or damaged; where the test failed on its own,
those appear as a "stub-vop" section of its report instead.

At the test's end, after the teardown of the fixtures that use this one, the companion is asked
once more (`stub-vop-check --end`), and ends every run still alive. For a test that passed, each
finding not allowed is an error of its teardown: a refused or cleared run made since the call,
a call log changed or damaged, a fault whose answers were not all used (unless written with
`may_go_unused=True`), runs of `vop` the software under test left alive (unless it called
`stub_vop.allow_left_running()`), live runs that cannot be reached exactly, and a fault file
or `wait-limit` that runs cannot read. A test that did not pass (it failed, for a refused run
too, was skipped, or failed or passed against its `xfail` mark) keeps its outcome, and only a
refused or cleared run or a changed or damaged log not reported after its call is an error of
its teardown (which, after a skip or an expected failure, fails the session all the same); its
other findings are shown, one line each, as a "stub-vop teardown" section of its teardown's
report, which pytest prints under the test's failure.

A program that cannot be found fails the test, or skips it when STUB_VOP_MISSING is `skip`; one
found without its companion beside it, or with one that may not be executed, fails it all the
same, and a companion that cannot be started or gives no verdict in time fails the test that
asked it. Every run of the test's directory ends itself after 10 minutes of waiting
(`set_wait_limit()`), even where the harness is killed before the teardown.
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
    if report.when == "teardown" and vop._not_counted:
        # What the end found that a test that did not pass is not failed for: shown with it.
        report.sections.append(("stub-vop teardown", "\n".join(
            f"{finding['kind']}: {finding['message']}" for finding in vop._not_counted)))
    failure = getattr(vop, "_teardown_failure", None)
    if report.when == "teardown" and failure is not None and hasattr(report, "wasxfail"):
        # An xfail mark takes any error of the test's for the one it expects: not this one.
        report.outcome = "failed"
        report.longrepr = failure
        del report.wasxfail
    if report.when != "call":
        return
    # A test that did not pass is not failed again for its answers and runs at its end: what
    # the end finds of those is shown in its teardown's report.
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
