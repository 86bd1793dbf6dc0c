"""The fixture's own promises: where it puts things, the fault files it writes, how it reads
the call log, and that nothing is left behind."""
import importlib.metadata
import os
import re
import shutil
import signal
import subprocess
import sys
import warnings
from pathlib import Path
from unittest.mock import ANY

import pytest

import stub_vop as package
from stub_vop import (Answer, Case, Delay, OnTerm, Stderr, StderrBytes, StderrText, Stdout,
                      StdoutBytes, StdoutText)


def test_vop_on_path_is_the_program_and_the_handshake_is_fresh(stub_vop):
    found = shutil.which("vop")  # os.environ, as software started without an env= sees it
    assert found == str(stub_vop.bin_dir / "vop")
    assert os.path.samefile(found, stub_vop.program)
    assert stub_vop.program.is_absolute()
    assert shutil.which("vop", path=stub_vop.env["PATH"]) == found
    assert os.environ["STUB_VOP_DIR"] == stub_vop.env["STUB_VOP_DIR"] == str(stub_vop.dir)
    assert sorted(os.listdir(stub_vop.dir)) == ["calls.jsonl"]
    assert (stub_vop.dir / "calls.jsonl").read_bytes() == b""
    assert sorted(os.listdir(stub_vop.bin_dir)) == ["stub-vop.dir", "vop"]
    assert (stub_vop.bin_dir / "stub-vop.dir").read_bytes() == os.fsencode(stub_vop.dir) + b"\n"


@pytest.mark.parametrize("named, works", [("relative", True), ("missing", False)])
def test_program_named_by_stub_vop(monkeypatch, tmp_path, named, works):
    real = package.program()
    monkeypatch.chdir(tmp_path)
    if works:
        os.symlink(real, "relative")
    monkeypatch.setenv("STUB_VOP", named)
    if works:
        assert package.program() == Path(os.getcwd(), "relative")
    else:
        with pytest.raises(FileNotFoundError, match="STUB_VOP names missing"):
            package.program()


FAULTS = [
    # The simple form: one answer, its delay before its lines, as it always waited first.
    ((), dict(), b"status 1\n"),
    ((), dict(status=0, stdout="one line"), b"status 0\nstdout one line\n"),
    ((), dict(status=255, stdout=["a", "", " spaced "], stderr=[b"\xff raw"]),
     b"status 255\nstdout a\nstdout \nstdout  spaced \nstderr \xff raw\n"),
    ((), dict(stderr=["caf\u00e9"], delay_ms=0, hang=True, once=True),
     b"status 1\ndelay 0\nstderr caf\xc3\xa9\nhang\nonce\n"),
    ((), dict(stdout="late", delay_ms=86_400_000), b"status 1\ndelay 86400000\nstdout late\n"),
    ((), dict(status=3, when={4: "x"}), b"when 4 x\nstatus 3\n"),
    ((), dict(reply=True, stderr="late", when={3: "star-2"}),
     b"when 3 star-2\nstderr late\nreply\n"),
    ((), dict(signal="SIGSEGV", stdout="partial"), b"stdout partial\nsignal SEGV\n"),
    ((), dict(status=0, reply=True, signal=signal.SIGTERM), b"status 0\nreply\nsignal TERM\n"),
    # Answers: lines in the order given across both streams, one answer after another.
    ((Answer(status=1, times=2), Answer(reply=True)), dict(),
     b"times 2\nstatus 1\nthen\nreply\n"),
    # An answer of its count alone exits with 1, as the program takes it.
    ((Answer(times=2), Answer(times=1), Answer(reply=True)), dict(),
     b"times 2\nthen\ntimes 1\nthen\nreply\n"),
    ((Answer(Stderr("warn"), Delay(250), Stdout("late"), Stderr(""), status=0, reply=True),),
     dict(), b"status 0\nstderr warn\ndelay 250\nstdout late\nstderr \nreply\n"),
    ((Answer(signal="SEGV"), Answer(signal="SIGKILL", times=1_000_000),
      Answer(signal=signal.SIGTERM)), dict(once=True),
     b"signal SEGV\nthen\ntimes 1000000\nsignal KILL\nthen\nsignal TERM\nonce\n"),
    ((Answer(Stdout(b"\xff"), Delay(0), hang=True),),
     dict(when={3: "star 7", 1: "endpoint", 1_000_000: ""}),
     b"when 1 endpoint\nwhen 3 star 7\nwhen 1000000 \nstdout \xff\ndelay 0\nhang\n"),
    # Output as it stands: text without its line feed, and any bytes, in base64.
    ((Answer(StdoutText("partial"), StderrText(b"\xff"), StdoutBytes(b"ok\r\n"),
             StderrBytes(b""), StdoutBytes(b"\x00\xfb\xff"), reply=True),), dict(),
     b"stdout-text partial\nstderr-text \xff\nstdout-bytes b2sNCg==\nstderr-bytes \n"
     b"stdout-bytes APv/\nreply\n"),
    # What a termination request does while the answer waits.
    ((Answer(hang=True, on_term="ignore"),), dict(), b"on-term ignore\nhang\n"),
    ((), dict(delay_ms=500, reply=True, on_term="ignore"), b"on-term ignore\ndelay 500\nreply\n"),
    ((Answer(Stdout("partial"), status=3, hang=True,
             on_term=OnTerm(Stderr("vop: interrupted"), Stdout(""), status=0)),), dict(),
     b"status 3\non-term status 0\non-term stderr vop: interrupted\non-term stdout \n"
     b"stdout partial\nhang\n"),
    # Conditions beyond exact words, in one case or in several, each with its own answers.
    ((), dict(status=2, when_glob={3: "star-*", 1: "end?oint"}, words=4, when={2: "digest"}),
     b"when 2 digest\nwhen-glob 1 end?oint\nwhen-glob 3 star-*\nwords 4\nstatus 2\n"),
    ((Case(Answer(status=1, times=2), Answer(reply=True), when={3: "star-2"}, words=4),
      Case(Answer(hang=True), when_glob={3: "star-?"}, once=True),
      Case(Answer(Stdout("x")), Answer(times=3))), dict(),
     b"when 3 star-2\nwords 4\ntimes 2\nstatus 1\nthen\nreply\ncase\nwhen-glob 3 star-?\n"
     b"hang\nonce\ncase\nstdout x\nthen\ntimes 3\n"),
]


@pytest.mark.parametrize("answers, arguments, content", FAULTS)
def test_fault_file(stub_vop, answers, arguments, content):
    path = stub_vop.fault("digest", *answers, may_go_unused=True, **arguments)
    assert path == stub_vop.dir / "fault-digest"
    assert path.read_bytes() == content
    # Written under another name and moved into place: no temporary is left beside it.
    assert sorted(os.listdir(stub_vop.dir)) == ["calls.jsonl", "fault-digest"]


def test_a_fault_replaces_the_last_and_clear_fault_removes_it(stub_vop):
    stub_vop.fault("send", status=4, may_go_unused=True)
    with open(stub_vop.dir / "fault-send", "rb") as reading:
        stub_vop.fault("send", status=5, may_go_unused=True)
        # A run that had opened the old file reads all of it: the new one is a new file.
        assert reading.read() == b"status 4\n"
    assert (stub_vop.dir / "fault-send").read_bytes() == b"status 5\n"
    stub_vop.clear_fault("send")
    stub_vop.clear_fault("send")  # nothing there: nothing to do
    assert not (stub_vop.dir / "fault-send").exists()


WRONG_FAULTS = {
    "unknown command": (lambda vop: vop.fault("nonsense"), "no fault file for 'nonsense'"),
    "command's case": (lambda vop: vop.fault("Bind"), "no fault file for 'Bind'"),
    "file name": (lambda vop: vop.fault("fault-bind"), "no fault file"),
    "status 256": (lambda vop: vop.fault("bind", status=256), "status must be .* 0 to 255"),
    "status -1": (lambda vop: vop.fault("bind", status=-1), "status must be"),
    "status True": (lambda vop: vop.fault("bind", status=True), "status must be"),
    "status '1'": (lambda vop: vop.fault("bind", status="1"), "status must be"),
    "line feed": (lambda vop: vop.fault("bind", stdout=["a\nb"]), "cannot hold a line break"),
    "carriage return": (lambda vop: vop.fault("bind", stderr=["a\rb"]), "cannot hold a line"),
    "raw line feed": (lambda vop: vop.fault("bind", stdout=[b"a\n"]), "cannot hold a line"),
    "delay -1": (lambda vop: vop.fault("bind", delay_ms=-1), "delay_ms must be"),
    "delay too long": (lambda vop: vop.fault("bind", delay_ms=86_400_001), "delay_ms must be"),
    "delay 1.5": (lambda vop: vop.fault("bind", delay_ms=1.5), "delay_ms must be"),
    "empty answer": (lambda vop: vop.fault("bind", Answer()), "an empty answer"),
    "times 0": (lambda vop: vop.fault("bind", Answer(status=1, times=0)), "times must be"),
    "times too many": (lambda vop: vop.fault("bind", Answer(reply=True, times=1_000_001)),
                       "times must be .* 1 to 1000000"),
    "answer status": (lambda vop: vop.fault("bind", Answer(status=300)), "status must be"),
    "signal unknown": (lambda vop: vop.fault("bind", Answer(signal="TERMINATE")),
                       "no signal 'TERMINATE' for an answer: the signals are HUP, INT"),
    "signal's case": (lambda vop: vop.fault("bind", Answer(signal="term")), "no signal 'term'"),
    "signal number": (lambda vop: vop.fault("bind", Answer(signal=15)), "no signal 15"),
    "signal and hang": (lambda vop: vop.fault("bind", Answer(signal="TERM", hang=True)),
                        "either with a signal or by hanging"),
    "a bare text": (lambda vop: vop.fault("bind", Answer("text")), "lines are Stdout, Stderr"),
    "a line break": (lambda vop: vop.fault("bind", Answer(Stdout("a\nb"))), "Stdout text"),
    "a number": (lambda vop: vop.fault("bind", Answer(Stderr(7))), "Stderr must be str"),
    "answer delay": (lambda vop: vop.fault("bind", Answer(Delay(-1))), "Delay ms must be"),
    "both forms": (lambda vop: vop.fault("bind", Answer(reply=True), status=1), "not both"),
    "both forms, reply": (lambda vop: vop.fault("bind", Answer(status=1), reply=True), "not both"),
    "both forms, signal": (lambda vop: vop.fault("bind", Answer(status=1), signal="TERM"),
                           "not both"),
    "simple signal and hang": (lambda vop: vop.fault("bind", signal="KILL", hang=True),
                               "either with a signal or by hanging"),
    "simple signal unknown": (lambda vop: vop.fault("bind", signal="SIGNOPE"), "no signal"),
    "not an answer": (lambda vop: vop.fault("bind", "status 1"), "answers are Answer objects"),
    "when 0": (lambda vop: vop.fault("bind", when={0: "x"}), "a when word number must be"),
    "when too far": (lambda vop: vop.fault("bind", when={1_000_001: "x"}), "number must be"),
    "when '3'": (lambda vop: vop.fault("bind", when={"3": "x"}), "number must be"),
    "when line break": (lambda vop: vop.fault("bind", when={3: "a\nb"}), "when text cannot"),
    "when NUL": (lambda vop: vop.fault("bind", when={3: "a\0b"}), "when text cannot hold a NUL"),
    "glob not UTF-8": (lambda vop: vop.fault("bind", when_glob={3: b"\xff"}),
                       "when_glob text must be UTF-8"),
    "glob 0": (lambda vop: vop.fault("bind", when_glob={0: "*"}), "a when_glob word number"),
    "words 0": (lambda vop: vop.fault("bind", words=0), "words must be .* 1 to 1000000"),
    "words past": (lambda vop: vop.fault("bind", when_glob={5: "*"}, words=4),
                   "word 5 can never hold: the case has words 4"),
    "input off send": (lambda vop: vop.fault("bind", input_contains="x"),
                       "input_contains is for send"),
    "input line break": (lambda vop: vop.fault("send", input_contains="a\nb"), "cannot hold"),
    "text bytes": (lambda vop: vop.fault("bind", Answer(StdoutBytes("text"))),
                   "StdoutBytes takes bytes"),
    "text line feed": (lambda vop: vop.fault("bind", Answer(StderrText("a\n"))),
                       "StderrText text cannot hold"),
    "on_term word": (lambda vop: vop.fault("bind", hang=True, on_term="stop"),
                     'on_term is "ignore" or an OnTerm'),
    "OnTerm status": (lambda vop: vop.fault("bind", Answer(on_term=OnTerm(status=256))),
                      "OnTerm status must be"),
    "OnTerm line": (lambda vop: vop.fault("bind", Answer(on_term=OnTerm(StdoutText("x"),
                                                                          status=0))),
                    "OnTerm's lines are Stdout or Stderr"),
    "both forms, on_term": (lambda vop: vop.fault("bind", Answer(status=1), on_term="ignore"),
                            "not both"),
    "cases and answers": (lambda vop: vop.fault("bind", Case(when={3: "x"}), Answer(status=1)),
                          "Case objects alone"),
    "cases and when": (lambda vop: vop.fault("bind", Case(when={3: "x"}), when={4: "y"}),
                       "Case objects alone"),
    "cases and once": (lambda vop: vop.fault("bind", Case(when={3: "x"}), once=True),
                       "Case objects alone"),
    "a case no run passes": (lambda vop: vop.fault("bind", Case(Answer(status=1)),
                                                    Case(when={3: "x"})),
                             "case 1 has no condition"),
    "a case's answer": (lambda vop: vop.fault("bind", Case("status 1")), "Answer objects"),
}


@pytest.mark.parametrize("fault, message", WRONG_FAULTS.values(), ids=WRONG_FAULTS.keys())
def test_fault_refuses_at_once(stub_vop, fault, message):
    """A mistake fails where the test makes it, with the reason, and writes no file."""
    with pytest.raises(ValueError, match=message):
        fault(stub_vop)
    assert sorted(os.listdir(stub_vop.dir)) == ["calls.jsonl"]


def test_clear_fault_refuses_an_unknown_command(stub_vop):
    with pytest.raises(ValueError, match="no fault file for 'nonsense'"):
        stub_vop.clear_fault("nonsense")


def test_fault_names_every_command(stub_vop):
    for command in ["bind", "seed", "listen", "poll", "list", "send", "follow", "digest", "after"]:
        assert stub_vop.fault(command, may_go_unused=True).name == f"fault-{command}"


def test_calls_skips_a_damaged_line_and_names_it(stub_vop):
    log = stub_vop.dir / "calls.jsonl"
    log.write_bytes(b'{"args":["seed"]}\n{"args":["bi\n["not","an","object"]\n'
                    b'{"args":["send","x"],"stdin":"","stdin_bytes":0}\n\xff\xfe\n')
    with pytest.warns(package.CallLogWarning) as caught:
        calls = stub_vop.calls()
    assert calls == [{"args": ["seed"]},
                     {"args": ["send", "x"], "stdin": "", "stdin_bytes": 0}]
    assert [str(w.message).split(": ")[0] for w in caught] == \
        [f"{log}:2", f"{log}:3", f"{log}:5"]
    with pytest.raises(package.CallLogChangedError, match=re.escape(
            f"the call log {log} is damaged (line 2 is not a call-log object, line 3 is not a "
            "call-log object, line 5 is not a call-log object): runs that vop refused may be "
            "hidden, leave calls.jsonl to vop")):
        stub_vop.check_refusals()


def test_calls_without_a_log_is_empty(stub_vop):
    (stub_vop.dir / "calls.jsonl").unlink()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert stub_vop.calls() == []
    with pytest.raises(package.CallLogChangedError, match="was removed"):
        stub_vop.check_refusals()
    stub_vop.check_refusals()  # reported once


BIND = ("api", "--adapter", "mobile", "bind")
ASSERTIONS = {
    # The runs are bind dev-1, bind dev-2, send hi with input, a refused run, and a line with
    # members that no version writes yet.
    "words": (lambda vop: vop.assert_called(*BIND, "dev-1"), None),
    "a pattern, times": (lambda vop: vop.assert_called(*BIND, re.compile(r"dev-\d"), times=2),
                         None),
    "a pattern matches all the word": (lambda vop: vop.assert_called(*BIND, re.compile("dev")),
                                       r'with args \[.*re.compile\(\'dev\'\)\] at least once, '
                                       r"and was 0 times; its runs:\n  1: "),
    "ANY, too many times": (lambda vop: vop.assert_called(*BIND, ANY, times=3),
                            "3 times, and was 2 times"),
    "fewer words": (lambda vop: vop.assert_called(*BIND), "at least once, and was 0 times"),
    "members": (lambda vop: vop.assert_called("send", "hi", stdin="payload\n", stdin_bytes=8),
                None),
    "a member differs": (lambda vop: vop.assert_called("send", "hi", stdin="other"),
                         'with stdin "other", args \\["send", "hi"\\] at least once'),
    "a member alone": (lambda vop: vop.assert_called(refused=True, times=1), None),
    "a member absent": (lambda vop: vop.assert_called("send", "hi", refused=None), None),
    "a member present": (lambda vop: vop.assert_called("nonsense", refused=None),
                         "with no refused, args"),
    "any run": (lambda vop: vop.assert_called(times=5), None),
    "a later version's members": (lambda vop: vop.assert_called("future", "run"), None),
    "never called": (lambda vop: vop.assert_not_called("endpoint", "list", "--json",
                                                       "--show-all"), None),
    "called after all": (lambda vop: vop.assert_not_called("send", ANY),
                         r'(?s)^vop was not to be run with args \["send", <ANY>\], and was 1 time; '
                         r'its runs:\n  1: .*\n  2: .*\n> 3: \{"args": \["send", "hi"\]'),
    "the calls in order": (lambda vop: vop.assert_calls(
        [*BIND, "dev-1"], [*BIND, re.compile("dev-.")],
        {"args": ["send", "hi"], "stdin_bytes": 8}, {"refused": True}, ["future", "run"]), None),
    "out of order": (lambda vop: vop.assert_calls(
        [*BIND, "dev-2"], [*BIND, "dev-1"], ["send", "hi"], ["nonsense"], ["future", "run"]),
        r'(?s)run 5 times, and was 5 times:\n> 1: wanted with args \[.*"dev-2"\]\n'
        r'     got    \{"args": \[.*"dev-1"\]\}\n> 2: .*\n  3: '),
    "one too few": (lambda vop: vop.assert_calls([*BIND, "dev-1"]),
                    r"(?s)run 1 time, and was 5 times:\n  1: .*\n> 2: wanted \(none\)\n"),
}


@pytest.mark.parametrize("assertion, failure", ASSERTIONS.values(), ids=ASSERTIONS.keys())
def test_assertions_compare_the_members_they_name(stub_vop, assertion, failure):
    stub_vop.expect_refusals()
    stub_vop.run(*BIND, "dev-1")
    stub_vop.run(*BIND, "dev-2")
    stub_vop.run("send", "hi", input="payload\n")
    stub_vop.run("nonsense")
    with open(stub_vop.dir / "calls.jsonl", "ab") as log:
        log.write(b'{"args":["future","run"],"cwd":"/somewhere","env":{"LANG":"C"}}\n')
    if failure is None:
        assertion(stub_vop)
    else:
        with pytest.raises(AssertionError, match=failure):
            assertion(stub_vop)


def test_assertions_on_a_fresh_log(stub_vop):
    stub_vop.assert_not_called()
    with pytest.raises(AssertionError, match="at least once, and was 0 times; it was never run"):
        stub_vop.assert_called()
    stub_vop.assert_calls()
    with pytest.raises(ValueError, match="times must be"):
        stub_vop.assert_called(times=-1)


def test_handshake_helpers_touch_only_the_marker_files(stub_vop):
    stub_vop.rearm()  # not fired yet: nothing to remove
    stub_vop.arm()
    assert (stub_vop.dir / "emit-event").is_file()
    (stub_vop.dir / "event-emitted").write_bytes(b"1")
    assert stub_vop.fired()
    stub_vop.rearm()
    assert not stub_vop.fired()
    assert (stub_vop.dir / "emit-event").is_file()


def test_run_closes_input_and_captures_both_streams(stub_vop):
    stub_vop.expect_refusals()
    assert stub_vop.run("send", "x").stdout == "QUEUED:x\n"
    assert stub_vop.run("send", "y", input="data").stdout == "QUEUED:y\n"
    refused = stub_vop.run("nope")
    assert (refused.returncode, refused.stderr) == (2, 'stub-vop: unexpected args ["nope"]\n')


def test_nothing_is_left_behind():
    with package.StubVop() as vop:
        listening = vop.start("api", "--adapter", "mobile", "listen")
        assert listening.stdout.readline() == b"READY:stub\n"
        finished = vop.start("api", "--adapter", "mobile", "seed")
        finished.wait(timeout=60)
        root = vop.dir.parent
    assert listening.returncode is not None and finished.returncode == 0
    assert not root.exists()


@pytest.mark.parametrize("take_away, error", [
    ("make_missing", "FileNotFoundError"),
    ("make_not_executable", "OSError" if os.name == "nt" else "PermissionError"),
])
def test_vop_taken_away_for_one_test(pytester, tmp_path, monkeypatch, take_away, error):
    # Another vop further on PATH, as an installed one would be, must not answer either.
    other = tmp_path / "elsewhere"
    other.mkdir()
    (other / "vop").write_text("#!/bin/sh\necho other vop\n")
    (other / "vop").chmod(0o755)
    path = f"{other}{os.pathsep}{os.environ['PATH']}"
    monkeypatch.setenv("PATH", path)
    pytester.makepyfile(f"""
        import os, shutil, subprocess, pytest

        def test_taken_away(stub_vop):
            stub_vop.{take_away}()
            assert os.environ["PATH"] == stub_vop.env["PATH"]
            assert os.environ["PATH"].split(os.pathsep)[0] == str(stub_vop.bin_dir)
            assert {str(other)!r} not in os.environ["PATH"].split(os.pathsep)
            assert shutil.which("vop") is None
            for env in (None, stub_vop.env):
                with pytest.raises({error}):
                    subprocess.run(["vop", "api", "--adapter", "mobile", "seed"], env=env)
            stub_vop.assert_not_called()

        def test_the_next_test_has_it_again(stub_vop):
            done = subprocess.run(["vop", "api", "--adapter", "mobile", "seed"],
                                  capture_output=True)
            assert done.stdout == b"SEEDED:stub\\n"
    """)
    pytester.runpytest_inprocess().assert_outcomes(passed=2)
    assert os.environ["PATH"] == path


def test_environment_is_restored_after_the_fixture(pytester, monkeypatch):
    pytester.makepyfile("""
        import os
        def test_inside(stub_vop):
            assert os.environ["STUB_VOP_DIR"] == str(stub_vop.dir)
        def test_after():
            assert os.environ.get("STUB_VOP_DIR") == "before"
            assert os.environ["PATH"] == %r
    """ % os.environ["PATH"])
    monkeypatch.setenv("STUB_VOP_DIR", "before")
    pytester.runpytest_inprocess().assert_outcomes(passed=2)


def test_a_refused_run_fails_its_test_unless_it_is_expected(pytester):
    pytester.makepyfile("""
        import pytest

        @pytest.fixture
        def client(stub_vop):
            return stub_vop

        @pytest.fixture
        def parting_client(stub_vop):
            yield stub_vop
            stub_vop.run("bye", "from", "teardown")

        def test_unknown_words(stub_vop):
            stub_vop.run("frobnicate", "now")
            stub_vop.run("api", "--adapter", "mobile", "seed")
            stub_vop.run("frobnicate", "again")

        def test_a_wrong_fault_file(stub_vop):
            (stub_vop.dir / "fault-seed").write_text("status 256\\n")
            stub_vop.run("api", "--adapter", "mobile", "seed")

        def test_expected(stub_vop):
            stub_vop.expect_refusals()
            stub_vop.run("frobnicate")

        def test_failing_anyway(stub_vop):
            stub_vop.run("frobnicate")
            assert False, "its own failure"

        def test_through_another_fixture(client):
            client.run("x")

        def test_in_the_teardown_of_another_fixture(parting_client):
            pass
    """)
    failures = {}
    for report in pytester.inline_run().getreports("pytest_runtest_logreport"):
        name = report.nodeid.split("::")[-1]
        if report.when == "call":
            failures.setdefault(name, [])
        if report.failed:
            failures[name].append(
                (report.when, str(report.longrepr), dict(report.sections).get("stub-vop")))
    because = " (the words match no command, or the command's fault file is wrong: the run's " \
        "standard error says which); a test that means to make refused runs calls " \
        "expect_refusals()"
    assert failures == {
        "test_unknown_words": [
            ("call", 'vop refused 2 runs: ["frobnicate", "now"], ["frobnicate", "again"]'
             + because, None)],
        "test_a_wrong_fault_file": [
            ("call", 'vop refused 1 run: ["api", "--adapter", "mobile", "seed"]' + because, None)],
        "test_expected": [],
        "test_failing_anyway": [
            ("call", failures["test_failing_anyway"][0][1],
             'vop refused 1 run: ["frobnicate"]' + because)],
        "test_through_another_fixture": [("call", 'vop refused 1 run: ["x"]' + because, None)],
        "test_in_the_teardown_of_another_fixture": [
            ("teardown", 'vop refused 1 run: ["bye", "from", "teardown"]' + because, None)],
    }
    assert "its own failure" in failures["test_failing_anyway"][0][1]


def test_a_refusal_is_reported_whatever_the_test_ends_as(pytester):
    """A skip, an expected failure or an unexpected pass keeps its outcome, and the refused run
    is an error of the test's teardown, which fails the session."""
    pytester.makepyfile("""
        import pytest

        def test_skips(stub_vop):
            stub_vop.run("refused", "then", "skipped")
            pytest.skip("not here")

        @pytest.mark.xfail(reason="known")
        def test_fails_as_expected(stub_vop):
            stub_vop.run("refused", "then", "failed")
            assert False

        def test_xfails_by_call(stub_vop):
            stub_vop.run("refused", "then", "xfail")
            pytest.xfail("known")

        @pytest.mark.xfail(reason="known")
        def test_passes_unexpectedly(stub_vop):
            stub_vop.run("refused", "then", "passed")

        @pytest.mark.xfail(reason="known", strict=True)
        def test_passes_unexpectedly_strict(stub_vop):
            stub_vop.run("refused", "strict")

        @pytest.mark.xfail(reason="known")
        def test_xfails_with_refusals_expected(stub_vop):
            stub_vop.expect_refusals()
            stub_vop.run("refused", "allowed")
            assert False
    """)
    result = pytester.inline_run()
    outcomes = {}
    for report in result.getreports("pytest_runtest_logreport"):
        name = report.nodeid.split("::")[-1]
        if report.when == "call":
            outcomes.setdefault(name, []).append(
                "xfailed" if hasattr(report, "wasxfail") and report.skipped else
                "xpassed" if hasattr(report, "wasxfail") else report.outcome)
        elif report.failed:
            outcomes.setdefault(name, []).append((report.when, str(report.longrepr).split(" (")[0]))
    assert outcomes == {
        "test_skips": [
            "skipped", ("teardown", 'vop refused 1 run: ["refused", "then", "skipped"]')],
        "test_fails_as_expected": [
            "xfailed", ("teardown", 'vop refused 1 run: ["refused", "then", "failed"]')],
        "test_xfails_by_call": [
            "xfailed", ("teardown", 'vop refused 1 run: ["refused", "then", "xfail"]')],
        "test_passes_unexpectedly": [
            "xpassed", ("teardown", 'vop refused 1 run: ["refused", "then", "passed"]')],
        "test_passes_unexpectedly_strict": [
            "failed", ("teardown", 'vop refused 1 run: ["refused", "strict"]')],
        "test_xfails_with_refusals_expected": ["xfailed"],
    }
    assert result.ret == pytest.ExitCode.TESTS_FAILED


LOG_CHANGES = {
    # What the test does to the log after a refused run, whether it read the log before, and
    # what the failure says.
    "removed": ("log.unlink()", False, "was removed"),
    "replaced, the same bytes": ("data = log.read_bytes(); log.unlink(); log.write_bytes(data)",
                                 False, "was replaced by another file"),
    "replaced by a rename": ("new = log.with_name('new'); new.write_bytes(log.read_bytes()); "
                             "new.replace(log)", False, "was replaced by another file"),
    "emptied": ("log.write_bytes(b'')", True, "was cut back to 0 bytes from 90"),
    "cut back by a line": ("log.write_bytes(log.read_bytes().split(b'\\n', 1)[1])", True,
                           "was cut back to 45 bytes from 90"),
    "emptied, then a run": ("log.write_bytes(b''); stub_vop.run('send', 'x' * 60)", True,
                            "was rewritten: its first 90 bytes are not those read before"),
    "rewritten in place": ("log.write_bytes(log.read_bytes().replace(b'true', b'null'))", True,
                           "was rewritten: its first 90 bytes"),
    "a cut line": ("open(log, 'ab').write(b'{\"args\":[\"se')", False,
                   "is damaged (line 3 is cut, with no line feed)"),
    "a cut line, then a run": ("open(log, 'ab').write(b'{\"args\":[\"se'); "
                               "stub_vop.run('send', 'y')",
                               False, "is damaged (line 3 is not a call-log object)"),
    "a line that is no object": ("open(log, 'ab').write(b'[\"refused\"]\\n')", False,
                                 "is damaged (line 3 is not a call-log object)"),
    "an empty line": ("open(log, 'ab').write(b'\\n')", False,
                      "is damaged (line 3 is not a call-log object)"),
}


@pytest.mark.parametrize("change, read_first, message", LOG_CHANGES.values(),
                         ids=LOG_CHANGES.keys())
@pytest.mark.parametrize("expected", [False, True], ids=["", "refusals expected"])
def test_a_changed_call_log_fails_the_test(pytester, change, read_first, message, expected):
    """A refused run must not hide behind a log that the test took away or damaged: the test
    fails saying what happened to the log, refusals expected or not."""
    pytester.makepyfile(f"""
        def test_it(stub_vop):
            log = stub_vop.dir / "calls.jsonl"
            {"stub_vop.expect_refusals()" if expected else ""}
            stub_vop.run("refused", "before")
            stub_vop.run("api", "--adapter", "mobile", "seed")
            {"assert len(stub_vop.calls()) == 2" if read_first else ""}
            {change}

        def test_unchanged(stub_vop):
            stub_vop.run("api", "--adapter", "mobile", "seed")
    """)
    result = pytester.inline_run("-W", "ignore::stub_vop.CallLogWarning")
    failed = [(report.nodeid.split("::")[-1], report.when, str(report.longrepr))
              for report in result.getreports("pytest_runtest_logreport") if report.failed]
    assert [(name, when) for name, when, _ in failed] == [("test_it", "call")], failed
    assert failed[0][2].startswith("the call log ") and message in failed[0][2], failed[0][2]
    assert "runs that vop refused may be hidden" in failed[0][2]
    # The refused run still counts where the test had read it, or where it is still there.
    kept = read_first or "is damaged" in message
    assert ('vop refused 1 run: ["refused", "before"]' in failed[0][2]) == (kept and not expected)


def test_the_log_check_counts_only_what_the_runs_added(stub_vop):
    """Every run's line counts once, and a check between runs sees nothing changed."""
    stub_vop.expect_refusals()
    for _ in range(3):
        stub_vop.run("api", "--adapter", "mobile", "seed")
        stub_vop.run("refused")
        stub_vop.check_refusals()
    stub_vop._refusals_expected = False
    stub_vop.check_refusals()
    stub_vop.run("refused", "now")
    with pytest.raises(package.RefusedCallsError,
                       match=r'^vop refused 1 run: \["refused", "now"\]'):
        stub_vop.check_refusals()


@pytest.mark.parametrize("setting, outcome", [(None, dict(errors=1)), ("skip", dict(skipped=1)),
                                              ("yes", dict(errors=1))])
def test_a_missing_program_fails_the_test_unless_told_to_skip(pytester, monkeypatch, setting,
                                                              outcome):
    monkeypatch.delenv("STUB_VOP", raising=False)
    monkeypatch.setenv("PATH", str(pytester.path))
    monkeypatch.setattr(package, "_installed_program", lambda: None)
    if setting is not None:
        monkeypatch.setenv("STUB_VOP_MISSING", setting)
    pytester.makepyfile("def test_it(stub_vop):\n    pass\n")
    result = pytester.runpytest_inprocess("-rs")
    result.assert_outcomes(**outcome)
    output = result.stdout.str()
    assert output.count("no stub-vop program: ") == 1, output
    assert "During handling" not in output
    assert "this package holds no program for this platform (the wheel of your platform holds " \
        "one: pip install ./stub_vop-<version>-py3-none-<platform>.whl); no stub-vop program: " \
        "set STUB_VOP to the path of a build, or put stub-vop on PATH (a source tree builds it " \
        "with: cmake --preset release && cmake --build --preset release --target stub-vop)" \
        in " ".join(output.split()), output


def test_the_readme_examples_pass(pytester):
    # The package's own README: the source's, or the copy in the installed package's metadata.
    source = Path(__file__).parents[1] / "README.md"
    text = source.read_text() if source.is_file() else \
        importlib.metadata.metadata("stub-vop").get_payload()
    blocks = re.findall(r"^```python\n(.*?)^```$", text, re.M | re.S)
    tests = [block for block in blocks if "def test_" in block]
    pytester.makepyfile(**{f"test_readme_{number}": block for number, block in enumerate(tests)})
    pytester.runpytest_inprocess().assert_outcomes(passed=sum(b.count("def test_") for b in tests))
    # The others are scripts, which use the package without pytest.
    for number, block in enumerate(block for block in blocks if "def test_" not in block):
        script = pytester.makepyfile(**{f"readme_script_{number}": block})
        done = pytester.runpython(script)
        assert done.ret == 0, "\n".join(done.outlines + done.errlines)


class _Handed:
    """A plugin for an inner run: its fixture `handed` is a list that outlives the run."""

    def __init__(self):
        self.items = []

    @pytest.fixture
    def handed(self):
        return self.items


def test_runs_the_client_left_alive_are_ended_and_fail_the_test(pytester):
    """A `listen` and a hanging run that the client never ended fail the test, named by their
    words; they are ended either way, and so are the fixture's own, which fail nothing."""
    pytester.makepyfile("""
        import subprocess, time

        def leave_running(stub_vop, handed):
            stub_vop.fault("list", hang=True)
            listening = subprocess.Popen(["vop", "api", "--adapter", "mobile", "listen"],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            assert listening.stdout.readline() == b"READY:stub\\n"
            hanging = subprocess.Popen(["vop", "endpoint", "list", "--json", "--show-all"],
                                       stdin=subprocess.DEVNULL)
            while len(list((stub_vop.dir / ".stub-vop").glob("run-*"))) < 2:
                time.sleep(0.01)
            own = stub_vop.start("endpoint", "digest", "7", "--follow", "--json")
            assert own.stdout.readline()
            handed += [listening, hanging, own]

        def test_leaves_them(stub_vop, handed):
            leave_running(stub_vop, handed)

        def test_allowed_to(stub_vop, handed):
            stub_vop.allow_left_running()
            leave_running(stub_vop, handed)

        def test_fails_anyway(stub_vop, handed):
            leave_running(stub_vop, handed)
            assert False, "its own failure"
    """)
    handed = _Handed()
    try:
        reports = pytester.inline_run(plugins=[handed]).getreports("pytest_runtest_logreport")
        failed = {(report.nodeid.split("::")[-1], report.when): str(report.longrepr)
                  for report in reports if report.failed}
        assert sorted(failed) == [("test_fails_anyway", "call"), ("test_leaves_them", "teardown")]
        assert re.fullmatch(
            r'vop was left running: 2 runs that the test started were still alive at its end, '
            r'ended now: \["api", "--adapter", "mobile", "listen"\] \(alive \d+\.\d s\), '
            r'\["endpoint", "list", "--json", "--show-all"\] \(alive \d+\.\d s\); a test that '
            r'means to leave runs of vop alive calls allow_left_running\(\)',
            failed[("test_leaves_them", "teardown")]), failed
        assert len(handed.items) == 9
        for process in handed.items:
            assert process.wait(timeout=10) == (1 if os.name == "nt" else -signal.SIGKILL)
    finally:
        for process in handed.items:
            if process.poll() is None:
                process.kill()
                process.wait()


def _failures(result):
    return {(report.nodeid.split("::")[-1], report.when): str(report.longrepr)
            for report in result.getreports("pytest_runtest_logreport") if report.failed}


UNUSED_HINT = ": the software under test did not make the runs that the test scripted; a test " \
    "whose client may leave answers unused passes may_go_unused=True to fault()"


def test_answers_left_unused_fail_the_test(pytester):
    pytester.makepyfile("""
        import subprocess, pytest
        from stub_vop import Answer, Case

        def bind(stub_vop, times):
            return [stub_vop.run("api", "--adapter", "mobile", "bind", "d").returncode
                    for _ in range(times)]

        def test_no_retry(stub_vop):
            stub_vop.fault("bind", Answer(status=75, times=2), Answer(reply=True))
            assert bind(stub_vop, 1) == [75]

        def test_every_retry(stub_vop):
            stub_vop.fault("bind", Answer(status=75, times=2), Answer(reply=True))
            assert bind(stub_vop, 4) == [75, 75, 0, 0]

        def test_may_go_unused(stub_vop):
            stub_vop.fault("bind", Answer(status=75, times=2), Answer(reply=True),
                           may_go_unused=True)
            assert bind(stub_vop, 1) == [75]

        def test_never_run(stub_vop):
            stub_vop.fault("seed", status=3, once=True)

        def test_replaced_before_it_was_used(stub_vop):
            stub_vop.fault("bind", status=4)
            stub_vop.fault("bind", reply=True)
            assert bind(stub_vop, 1) == [0]

        def test_cleared_once_used(stub_vop):
            stub_vop.fault("bind", status=4)
            assert bind(stub_vop, 1) == [4]
            stub_vop.clear_fault("bind")

        def test_a_hang_is_a_use(stub_vop):
            stub_vop.fault("list", hang=True)
            with pytest.raises(subprocess.TimeoutExpired):
                stub_vop.run("endpoint", "list", "--json", "--show-all", timeout=0.5)

        def test_one_case_untouched(stub_vop):
            stub_vop.fault("digest", Case(Answer(status=4), when={3: "star-2"}),
                           Case(Answer(status=5, times=2), when_glob={3: "star-*"}),
                           Case(Answer(status=6)))
            assert stub_vop.run("endpoint", "digest", "star-2", "--json").returncode == 4
            assert stub_vop.run("endpoint", "digest", "x", "--json").returncode == 6

        def test_its_own_failure_first(stub_vop):
            stub_vop.fault("bind", status=4)
            assert False, "its own failure"
    """)
    failed = _failures(pytester.inline_run())
    assert failed.pop(("test_its_own_failure_first", "call"))
    assert failed == {
        ("test_no_retry", "teardown"):
            "the fault for bind left 2 of its 3 answers unused (runs got as far as answer 1)"
            + UNUSED_HINT,
        ("test_never_run", "teardown"):
            "the fault for seed left 1 of its 1 answer unused (no run got one)" + UNUSED_HINT,
        ("test_replaced_before_it_was_used", "teardown"):
            "the fault for bind left 1 of its 1 answer unused (no run got one)" + UNUSED_HINT,
        ("test_one_case_untouched", "teardown"):
            "case 2 of the fault for digest left 2 of its 2 answers unused (no run got one)"
            + UNUSED_HINT,
    }


# The portable POSIX build cannot learn the path it was started by, and never looks beside it;
# the build that runs the suite says so.
BLIND_TO_ITS_PATH = os.environ.get("STUB_VOP_BLIND_TO_ITS_PATH") == "1"


def test_a_run_with_a_cleared_environment_fails_the_test_unless_allowed(pytester):
    """A client that starts `vop` with only PATH still reaches the test's directory, through the
    file beside `vop`, and the test hears of it."""
    if BLIND_TO_ITS_PATH:
        pytest.skip("this build of the program never looks beside itself (the portable one)")
    pytester.makepyfile("""
        import os, subprocess

        def cleared(stub_vop):
            env = {"PATH": os.environ["PATH"]}
            if os.name == "nt":
                env["SYSTEMROOT"] = os.environ["SYSTEMROOT"]
            stub_vop.fault("seed", status=3)
            done = subprocess.run(["vop", "api", "--adapter", "mobile", "seed"], env=env,
                                  stdin=subprocess.DEVNULL)
            assert done.returncode == 3
            stub_vop.assert_called("api", "--adapter", "mobile", "seed", env_cleared=True)

        def test_cleared(stub_vop):
            cleared(stub_vop)

        def test_allowed(stub_vop):
            stub_vop.allow_cleared_environment()
            cleared(stub_vop)

        def test_passed_on(stub_vop):
            stub_vop.run("api", "--adapter", "mobile", "seed")
            stub_vop.assert_called(env_cleared=None)
    """)
    assert _failures(pytester.inline_run()) == {
        ("test_cleared", "call"):
            'vop ran 1 time with an environment that held no STUB_VOP_DIR: ["api", "--adapter", '
            '"mobile", "seed"] (the software under test cleared it, and the run found the '
            "test's directory only through stub-vop.dir beside vop); a test whose client means "
            "to clear the environment calls allow_cleared_environment()"}
