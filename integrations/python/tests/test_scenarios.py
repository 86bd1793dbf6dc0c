"""The table of clients, right and wrong, that every harness runs (tests/scenarios/clients.json):
each through the fixture, in a pytest run of its own, its faults written with the helper's
typed options and its runs made with the fixture's environment; the verdict is what that run's
reports say, from the lines `<kind>: <message>` of its failures."""
import json
import os
import subprocess
import time
from pathlib import Path

import pytest

# The run script names it; beside the source tree, it is found from here.
TABLE = Path(os.environ.get("STUB_VOP_SCENARIOS") or
             Path(__file__).resolve().parents[3] / "tests" / "scenarios" / "clients.json")
KINDS = {"refused", "env_cleared", "unused", "alive", "unreachable", "log_changed", "log_damaged",
         "wrong_fault", "wrong_wait_limit"}
# One test, the row's steps in order; what it starts is handed out, to be looked at after the
# verdict.
INNER = '''
import json, os, subprocess, time
from stub_vop import Answer, Case, Stdout

ROW = json.loads(open(os.environ["STUB_VOP_SCENARIO"], encoding="utf-8").read())
ALLOW = {"refused": "expect_refusals", "env_cleared": "allow_cleared_environment",
         "alive": "allow_left_running"}


def answers(given, times=None, on_term=None):
    made = []
    for number, a in enumerate(given):
        lines = [Stdout(a["stdout"])] if "stdout" in a else []
        first = {"times": times, "on_term": on_term} if number == 0 else {}
        made.append(Answer(*lines, status=a.get("status"), reply=a.get("reply", False),
                           hang=a.get("hang", False),
                           **{k: v for k, v in first.items() if v is not None}))
    return made


def wait_for_run_file(stub_vop):
    deadline = time.monotonic() + 20
    while not list((stub_vop.dir / ".stub-vop").glob("run-*")):
        assert time.monotonic() < deadline, "no run file"
        time.sleep(0.005)


def test_row(stub_vop, handed):
    handed.vop = stub_vop
    vop = str(stub_vop.bin_dir / "vop")
    started = {}
    for step in ROW["steps"]:
        if "fault" in step:
            if "cases" in step:
                faults = [Case(*answers(c["answers"]),
                               when={int(n): t for n, t in c.get("when", {}).items()},
                               when_glob={int(n): t for n, t in c.get("when_glob", {}).items()},
                               words=c.get("words"), input_contains=c.get("input_contains"))
                          for c in step["cases"]]
            else:
                faults = answers(step["answers"], step.get("times"), step.get("on_term"))
            stub_vop.fault(step["fault"], *faults, may_go_unused=step.get("may_go_unused", False))
        elif "clear_fault" in step:
            stub_vop.clear_fault(step["clear_fault"])
        elif "run" in step:
            data = b"a" * step.get("input_pad", 0) + step.get("input", "").encode()
            done = subprocess.run([vop, *step["run"]], input=data, env=stub_vop.env,
                                  capture_output=True, timeout=60)
            assert done.returncode == step["status"], (step, done)
        elif "run_cleared" in step:
            done = subprocess.run([vop, *step["run_cleared"]], env={}, capture_output=True,
                                  stdin=subprocess.DEVNULL, timeout=60)
            assert done.returncode == step["status"], (step, done)
        elif "start" in step:
            child = subprocess.Popen([vop, *step["start"]], env=stub_vop.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            handed.started.append(child)
            started[step.get("as", "")] = child
            if "line" in step:
                assert child.stdout.readline() == step["line"].encode(), step
            if step.get("await_run_file"):
                wait_for_run_file(stub_vop)
        elif "finish" in step:
            child = started[step["finish"]]
            child.stdin.close()
            assert child.wait(20) == step["status"], step
        elif "log" in step:
            (stub_vop.dir / "calls.jsonl").write_bytes(b"")
        elif "allow" in step:
            getattr(stub_vop, ALLOW[step["allow"]])()
        elif "foreign_run" in step:
            # A process of the runner's own, and a run file naming its pid in another pid
            # namespace, its lock held by a process apart.
            unrelated = subprocess.Popen(["sleep", "60"])
            handed.foreign.append(unrelated)
            run_file = stub_vop.dir / ".stub-vop" / f"run-{unrelated.pid}-0123456789abcdef"
            record = {"pid": unrelated.pid, "args": step["foreign_run"], "pid_ns": 1}
            run_file.write_text(json.dumps(record, separators=(",", ":")) + "\\n")
            handed.foreign.append(subprocess.Popen(["flock", str(run_file), "sleep", "60"],
                                                   start_new_session=True))
            deadline = time.monotonic() + 20
            while subprocess.run(["flock", "-n", str(run_file), "true"]).returncode == 0:
                assert time.monotonic() < deadline, "the lock was never held"
                time.sleep(0.005)
        else:
            raise AssertionError(f"unknown step {step}")
'''


class Handed:
    """A plugin for the inner run: what its test starts outlives that run."""

    def __init__(self):
        self.started = []
        self.foreign = []
        self.vop = None

    @pytest.fixture
    def handed(self):
        return self


def rows():
    table = json.loads(TABLE.read_text(encoding="utf-8"))
    for row in table["scenarios"]:
        marks = []
        if row.get("posix") and os.name == "nt":
            marks.append(pytest.mark.skip(reason="a run in another pid namespace is POSIX's"))
        if row.get("sees_its_path") and os.environ.get("STUB_VOP_BLIND_TO_ITS_PATH"):
            marks.append(pytest.mark.skip(reason="this build never looks beside itself"))
        yield pytest.param(row, id=row["name"], marks=marks)


@pytest.mark.parametrize("row", rows())
def test_the_row_ends_in_its_verdict(pytester, monkeypatch, row):
    given = pytester.path / "row.json"
    given.write_text(json.dumps(row), encoding="utf-8")
    monkeypatch.setenv("STUB_VOP_SCENARIO", str(given))
    if row.get("locale"):
        monkeypatch.setenv("LC_ALL", row["locale"])
    pytester.makepyfile(test_row=INNER)
    handed = Handed()
    try:
        reports = pytester.inline_run("-p", "no:cacheprovider", plugins=[handed]) \
            .getreports("pytest_runtest_logreport")
        failures = [str(report.longrepr) for report in reports if report.failed]
        lines = [line for failure in failures for line in failure.split("\n")]
        kinds = sorted(line.split(": ", 1)[0] for line in lines)
        assert all(kind in KINDS for kind in kinds), failures
        assert ("clean" if not failures else "findings", kinds) == (row["verdict"], row["kinds"])
        # What the test allowed was found, and allowed, by the end's verdict.
        verdict = handed.vop._verdict[1] or {}
        assert sorted(finding["kind"] for finding in verdict.get("findings", [])
                      if finding.get("allowed")) == row["allowed"], verdict
        # Every run the test started has ended with the verdict; the unrelated process lives.
        for child in handed.started:
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"a started run outlived the end of the test: {child.args}")
        if handed.foreign:
            assert handed.foreign[0].poll() is None, "the unrelated process was signalled"
    finally:
        for child in handed.started:
            if child.poll() is None:
                child.kill()
            child.wait()
            for stream in (child.stdin, child.stdout):
                stream.close()
        for process in handed.foreign:
            try:
                os.killpg(process.pid, 9) if process is not handed.foreign[0] else process.kill()
            except ProcessLookupError:
                pass
            process.wait()
