"""The fixture's own promises: where it puts things, the fault files it writes, how it reads
the call log, and that nothing is left behind."""
import importlib.metadata
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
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
    assert sorted(os.listdir(stub_vop.dir)) == [".stub-vop", "calls.jsonl", "wait-limit"]
    assert (stub_vop.dir / "calls.jsonl").read_bytes() == b""
    assert os.listdir(stub_vop.dir / ".stub-vop") == []
    # No run waits past 10 minutes, even where the harness is killed before the test's end.
    assert (stub_vop.dir / "wait-limit").read_bytes() == b"600000\n"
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
    assert sorted(os.listdir(stub_vop.dir)) == [".stub-vop", "calls.jsonl", "fault-digest",
                                                "wait-limit"]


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


# What the helper refuses itself: what it cannot write as the lines of a fault file.
WRONG_FAULTS = {
    "unknown command": (lambda vop: vop.fault("nonsense"), "no fault file for 'nonsense'"),
    "command's case": (lambda vop: vop.fault("Bind"), "no fault file for 'Bind'"),
    "file name": (lambda vop: vop.fault("fault-bind"), "no fault file"),
    "status True": (lambda vop: vop.fault("bind", status=True), "status must be a whole number"),
    "status '1'": (lambda vop: vop.fault("bind", status="1"), "status must be"),
    "line feed": (lambda vop: vop.fault("bind", stdout=["a\nb"]), "cannot hold a line break"),
    "carriage return": (lambda vop: vop.fault("bind", stderr=["a\rb"]), "cannot hold a line"),
    "raw line feed": (lambda vop: vop.fault("bind", stdout=[b"a\n"]), "cannot hold a line"),
    "delay 1.5": (lambda vop: vop.fault("bind", delay_ms=1.5), "delay_ms must be"),
    "empty answer": (lambda vop: vop.fault("bind", Answer()), "an empty answer"),
    "times '2'": (lambda vop: vop.fault("bind", Answer(status=1, times="2")), "times must be"),
    "signal number": (lambda vop: vop.fault("bind", Answer(signal=15)), "a signal is given by"),
    "a bare text": (lambda vop: vop.fault("bind", Answer("text")), "lines are Stdout, Stderr"),
    "a line break": (lambda vop: vop.fault("bind", Answer(Stdout("a\nb"))), "Stdout text"),
    "a number": (lambda vop: vop.fault("bind", Answer(Stderr(7))), "Stderr must be str"),
    "answer delay": (lambda vop: vop.fault("bind", Answer(Delay("1"))), "Delay ms must be"),
    "both forms": (lambda vop: vop.fault("bind", Answer(reply=True), status=1), "not both"),
    "both forms, reply": (lambda vop: vop.fault("bind", Answer(status=1), reply=True), "not both"),
    "both forms, signal": (lambda vop: vop.fault("bind", Answer(status=1), signal="TERM"),
                           "not both"),
    "not an answer": (lambda vop: vop.fault("bind", "status 1"), "answers are Answer objects"),
    "when '3'": (lambda vop: vop.fault("bind", when={"3": "x"}), "number must be"),
    "when line break": (lambda vop: vop.fault("bind", when={3: "a\nb"}), "when text cannot"),
    "glob line break": (lambda vop: vop.fault("bind", when_glob={3: "a\rb"}), "when_glob text"),
    "input line break": (lambda vop: vop.fault("send", input_contains="a\nb"), "cannot hold"),
    "text bytes": (lambda vop: vop.fault("bind", Answer(StdoutBytes("text"))),
                   "StdoutBytes takes bytes"),
    "text line feed": (lambda vop: vop.fault("bind", Answer(StderrText("a\n"))),
                       "StderrText text cannot hold"),
    "on_term number": (lambda vop: vop.fault("bind", hang=True, on_term=3),
                       'on_term is "ignore" or an OnTerm'),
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
    "a case's answer": (lambda vop: vop.fault("bind", Case("status 1")), "Answer objects"),
}


@pytest.mark.parametrize("fault, message", WRONG_FAULTS.values(), ids=WRONG_FAULTS.keys())
def test_fault_refuses_at_once(stub_vop, fault, message):
    """A mistake fails where the test makes it, with the reason, and writes no file."""
    with pytest.raises(ValueError, match=message):
        fault(stub_vop)
    assert sorted(os.listdir(stub_vop.dir)) == [".stub-vop", "calls.jsonl", "wait-limit"]


# What the program refuses: the helper writes it, and the companion reads it as a run would.
REFUSED_FAULTS = {
    "status 256": (dict(status=256), "1: status 256 is out of range (0 to 255)"),
    "status -1": (dict(status=-1), '1: status takes a decimal number from 0 to 255, not "-1"'),
    "delay too long": (dict(delay_ms=86_400_001), "delay 86400001 is out of range"),
    "times 0": (dict(answers=[Answer(status=1, times=0)]), "times 0 is out of range (1 to "),
    "signal's case": (dict(answers=[Answer(signal="term")]), 'signal takes one of HUP, INT'),
    "signal and hang": (dict(signal="KILL", hang=True), "hang and signal in one answer"),
    "on_term word": (dict(hang=True, on_term="stop"), 'on-term takes ignore, status N'),
    "OnTerm status": (dict(answers=[Answer(hang=True, on_term=OnTerm(status=256))]),
                      "on-term status 256 is out of range"),
    "when 0": (dict(when={0: "x"}), "when 0 is out of range (1 to 1000000)"),
    "when NUL": (dict(when={3: "a\0b"}), "when 3 takes a text that a word can be"),
    "glob not UTF-8": (dict(when_glob={3: b"\xff"}), "when-glob 3 takes a text that a word"),
    "words past": (dict(when_glob={5: "*"}, words=4), "words 4 can never hold: its case asks"),
    "input off send": (dict(input_contains="x"), "input-contains is for send only"),
    "a case no run reaches": (dict(answers=[Case(Answer(status=1)), Case(when={3: "x"})]),
                              "case that no run reaches: a case above it has no condition"),
}


@pytest.mark.parametrize("fault, message", REFUSED_FAULTS.values(), ids=REFUSED_FAULTS.keys())
def test_a_fault_the_program_refuses_fails_where_it_is_written(stub_vop, fault, message):
    """The program's own message, at the test's line, and the file taken away again: no run
    reads it, and nothing of it is judged at the end."""
    answers = fault.pop("answers", ())
    with pytest.raises(ValueError) as caught:
        stub_vop.fault("bind", *answers, **fault)
    assert str(caught.value).startswith(f"stub-vop: {stub_vop.dir / 'fault-bind'}:")
    assert message in str(caught.value)
    assert sorted(os.listdir(stub_vop.dir)) == [".stub-vop", "calls.jsonl", "wait-limit"]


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
    with pytest.raises(package.CallLogChangedError) as caught:
        stub_vop.check_refusals()
    assert [(f["kind"], f["line"]) for f in caught.value.findings] == \
        [("log_damaged", 2), ("log_damaged", 3), ("log_damaged", 5)]
    assert str(caught.value).split("\n")[0] == "log_damaged: the call log's line 2 is not a " \
        "call-log object: a run was cut short in its write, or the log was written by another hand"
    stub_vop.check_refusals()  # reported once


def test_calls_without_a_log_is_empty(stub_vop):
    stub_vop.fault("seed", status=3, may_go_unused=True)  # the companion has seen the log
    (stub_vop.dir / "calls.jsonl").unlink()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert stub_vop.calls() == []
    with pytest.raises(package.CallLogChangedError, match="^log_changed: the call log "):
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
    "fewer words": (lambda vop: vop.assert_called(*BIND),
                    r'^vop was to be run with args \[.*"bind"\] at least once, and was 0 times'),
    "too few times": (lambda vop: vop.assert_called("send", ANY, times=2),
                      r"^vop was to be run with args .* 2 times, and was 1 time"),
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


def refused(words):
    """The line of the failure for a refused run: its kind, and the companion's message."""
    return f"refused: vop refused a run: {words} (its words match no command, or its " \
        "command's fault file is wrong: the run's standard error says which)"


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
    assert failures == {
        "test_unknown_words": [
            ("call", refused('["frobnicate","now"]') + "\n" + refused('["frobnicate","again"]'),
             None)],
        "test_a_wrong_fault_file": [
            ("call", refused('["api","--adapter","mobile","seed"]'), None)],
        "test_expected": [],
        "test_failing_anyway": [
            ("call", failures["test_failing_anyway"][0][1], refused('["frobnicate"]'))],
        "test_through_another_fixture": [("call", refused('["x"]'), None)],
        "test_in_the_teardown_of_another_fixture": [
            ("teardown", refused('["bye","from","teardown"]'), None)],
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
            "skipped", ("teardown", 'refused: vop refused a run: ["refused","then","skipped"]')],
        "test_fails_as_expected": [
            "xfailed", ("teardown", 'refused: vop refused a run: ["refused","then","failed"]')],
        "test_xfails_by_call": [
            "xfailed", ("teardown", 'refused: vop refused a run: ["refused","then","xfail"]')],
        "test_passes_unexpectedly": [
            "xpassed", ("teardown", 'refused: vop refused a run: ["refused","then","passed"]')],
        "test_passes_unexpectedly_strict": [
            "failed", ("teardown", 'refused: vop refused a run: ["refused","strict"]')],
        "test_xfails_with_refusals_expected": ["xfailed"],
    }
    assert result.ret == pytest.ExitCode.TESTS_FAILED


LOG_CHANGES = {
    # What the test does to the log after a refused run, and the kinds it fails with: the
    # refused run's own line lost with the log, kept by the program's record.
    "emptied": ("log.write_bytes(b'')", ["log_changed"]),
    "cut back by a line": ("log.write_bytes(log.read_bytes().split(b'\\n', 1)[1])",
                           ["log_changed"]),
    "a cut line": ("open(log, 'ab').write(b'{\"args\":[\"se')", ["log_damaged"]),
}


@pytest.mark.parametrize("change, kinds", LOG_CHANGES.values(), ids=LOG_CHANGES.keys())
@pytest.mark.parametrize("expected", [False, True], ids=["", "refusals expected"])
def test_a_changed_call_log_fails_the_test(pytester, change, kinds, expected):
    """A refused run must not hide behind a log that the test took away or damaged: the test
    fails in its own call, refusals expected or not."""
    pytester.makepyfile(f"""
        def test_it(stub_vop):
            log = stub_vop.dir / "calls.jsonl"
            {"stub_vop.expect_refusals()" if expected else ""}
            stub_vop.run("refused", "before")
            stub_vop.run("api", "--adapter", "mobile", "seed")
            {change}

        def test_unchanged(stub_vop):
            stub_vop.run("api", "--adapter", "mobile", "seed")
    """)
    failed = _failures(pytester.inline_run())
    assert list(failed) == [("test_it", "call")], failed
    lines = failed[("test_it", "call")].split("\n")
    assert sorted(line.split(": ")[0] for line in lines) == \
        sorted(kinds + ([] if expected else ["refused"])), lines


def test_a_log_changed_without_a_refused_run_fails_the_test_at_its_end(pytester):
    """Without a refused or cleared run the companion is asked once, at the end: the changed
    log fails the test there."""
    pytester.makepyfile("""
        def test_it(stub_vop):
            stub_vop.fault("seed", status=3)
            stub_vop.run("api", "--adapter", "mobile", "seed")
            (stub_vop.dir / "calls.jsonl").write_bytes(b"")
    """)
    failed = _failures(pytester.inline_run())
    assert list(failed) == [("test_it", "teardown")], failed
    assert failed[("test_it", "teardown")].startswith("log_changed: the call log "), failed


def test_the_log_check_counts_only_what_the_runs_added():
    """Every refused run counts once: a check between runs sees only the new ones, and the end
    of the test raises none of them again."""
    with package.StubVop() as vop:
        for _ in range(3):
            vop.run("api", "--adapter", "mobile", "seed")
            vop.check_refusals()
        vop.run("refused", "first")
        with pytest.raises(package.RefusedCallsError) as caught:
            vop.check_refusals()
        assert [f["args"] for f in caught.value.findings] == [["refused", "first"]]
        vop.check_refusals()
        vop.run("refused", "now")
        with pytest.raises(package.RefusedCallsError) as caught:
            vop.check_refusals()
        assert str(caught.value) == refused('["refused","now"]')
    assert not vop.dir.exists()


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


@pytest.mark.skipif(os.name == "nt", reason="a companion that may not be executed is POSIX's")
@pytest.mark.parametrize("setting", [None, "skip"])
@pytest.mark.parametrize("companion", ["absent", "not executable"])
def test_a_program_without_its_companion_fails_the_test_even_when_told_to_skip(
        pytester, monkeypatch, setting, companion):
    program = _beside_a_copy(pytester.path / "copy", b"#!/bin/sh\nexit 0\n",
                             0o644 if companion == "not executable" else 0o755)
    if companion == "absent":
        (program.parent / "stub-vop-check").unlink()
    monkeypatch.setenv("STUB_VOP", str(program))
    if setting is not None:
        monkeypatch.setenv("STUB_VOP_MISSING", setting)
    pytester.makepyfile("def test_it(stub_vop):\n    pass\n")
    failed = _failures(pytester.inline_run())
    check = program.parent / "stub-vop-check"
    assert failed == {("test_it", "setup"): (
        f"no stub-vop-check beside {program}: the companion that judges a test's runs is built "
        "and shipped beside the program (a source tree builds it with: cmake --build --preset "
        "release --target stub-vop-check)" if companion == "absent" else
        f"{check} cannot be run: it may not be executed (the companion that judges a test's "
        "runs is shipped beside the program as a program)")}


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
        lines = sorted(failed[("test_leaves_them", "teardown")].split("\n"))
        assert len(lines) == 2, lines
        for line, words in zip(lines, ['["api","--adapter","mobile","listen"]',
                                       '["endpoint","list","--json","--show-all"]']):
            assert re.fullmatch(r"alive: vop was left running: " + re.escape(words) +
                                r" \(pid \d+, alive \d+\.\d s\), ended when asked", line), line
        assert len(handed.items) == 9
        for process in handed.items:
            assert process.wait(timeout=10) != 0
    finally:
        for process in handed.items:
            if process.poll() is None:
                process.kill()
                process.wait()


def test_what_the_end_finds_of_a_test_that_did_not_pass_is_shown_with_it(pytester):
    """A test that failed, was skipped or failed for a refused run is not failed again for its
    answers and runs: the end's findings of those appear in its teardown's report instead."""
    pytester.makepyfile("""
        import subprocess, pytest

        def leave(stub_vop, handed):
            stub_vop.fault("seed", status=3)
            (stub_vop.dir / "wait-limit").write_text("x\\n")
            listening = subprocess.Popen(["vop", "api", "--adapter", "mobile", "listen"],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            handed.append(listening)
            assert listening.stdout.readline() == b"READY:stub\\n"

        def test_fails(stub_vop, handed):
            leave(stub_vop, handed)
            assert False, "its own failure"

        def test_skips(stub_vop, handed):
            leave(stub_vop, handed)
            pytest.skip("not here")

        def test_refused(stub_vop, handed):
            leave(stub_vop, handed)
            stub_vop.run("frobnicate")
    """)
    handed = _Handed()
    try:
        result = pytester.inline_run(plugins=[handed])
        shown, failed = {}, set()
        for report in result.getreports("pytest_runtest_logreport"):
            name = report.nodeid.split("::")[-1]
            if report.failed:
                failed.add((name, report.when))
            if report.when == "teardown":
                shown[name] = sorted(line.split(": ")[0] for line in
                                     dict(report.sections).get("stub-vop teardown", "").split("\n"))
        assert failed == {("test_fails", "call"), ("test_refused", "call")}
        assert shown == {name: ["alive", "unused", "wrong_wait_limit"]
                         for name in ("test_fails", "test_skips", "test_refused")}
    finally:
        for process in handed.items:
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stdout.close()


def _failures(result):
    return {(report.nodeid.split("::")[-1], report.when): str(report.longrepr)
            for report in result.getreports("pytest_runtest_logreport") if report.failed}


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
            "unused: the fault for bind left 2 of its 3 answers unused (runs got as far as "
            "answer 1)",
        ("test_never_run", "teardown"):
            "unused: the fault for seed left 1 of its 1 answer unused (no run got one)",
        ("test_replaced_before_it_was_used", "teardown"):
            "unused: the fault for bind, since replaced, left 1 of its 1 answer unused (no run "
            "got one)",
        ("test_one_case_untouched", "teardown"):
            "unused: case 2 of the fault for digest left 2 of its 2 answers unused (no run got "
            "one)",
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
            'env_cleared: a run\'s environment held no STUB_VOP_DIR: ["api","--adapter","mobile",'
            '"seed"] (the client cleared it, and the run found the test\'s directory only through '
            "stub-vop.dir beside vop)"}


@pytest.mark.parametrize("given, written", [(None, b"600000\n"), (1, b"1\n"),
                                            (2_147_483_647, b"2147483647\n"), ("none", None)])
def test_the_wait_limit_bounds_every_run_of_the_test(given, written):
    options = {} if given is None else {"wait_limit_ms": given}
    with package.StubVop(**options) as vop:
        limit = vop.dir / "wait-limit"
        assert (limit.read_bytes() if limit.exists() else None) == written
        vop.set_wait_limit(250)
        assert limit.read_bytes() == b"250\n"
        listening = vop.start("api", "--adapter", "mobile", "listen", stderr=subprocess.PIPE)
        assert listening.wait(timeout=30) == 124
        assert b"as long as " + os.fsencode(limit) + b" lets a run wait: ended with status 124" \
            in listening.stderr.read()
        vop.set_wait_limit("none")
        assert not limit.exists()


@pytest.mark.parametrize("value, error", [
    (0, "wait-limit gives runs no bound on waiting: it holds a whole number of milliseconds "
        "from 1 to 2147483647"),
    (2_147_483_648, "gives runs no bound on waiting"),
    ("soon", 'wait_limit_ms is a whole number of milliseconds or "none", not \'soon\''),
    (1.5, "wait_limit_ms must be a whole number"),
])
def test_a_wait_limit_that_runs_cannot_read_fails_where_it_is_set(stub_vop, value, error):
    with pytest.raises(ValueError, match=re.escape(error)):
        stub_vop.set_wait_limit(value)
    assert (stub_vop.dir / "wait-limit").read_bytes() == b"600000\n" if isinstance(value, str) \
        or isinstance(value, float) else not (stub_vop.dir / "wait-limit").exists()
    with pytest.raises(ValueError, match=re.escape(error)):
        package.StubVop(wait_limit_ms=value)


def test_the_end_raises_one_error_for_every_kind_it_found():
    """The class of the first finding's kind, a line for each finding, and the findings."""
    with pytest.raises(package.StubVopError) as caught:
        with package.StubVop() as vop:
            vop.fault("seed", status=3)
            vop.run("frobnicate")
            listening = subprocess.Popen([str(vop.bin_dir / "vop"), "api", "--adapter", "mobile",
                                          "listen"], env=vop.env, stdout=subprocess.PIPE)
            assert listening.stdout.readline() == b"READY:stub\n"
    listening.stdout.close()
    assert listening.wait(timeout=10) != 0
    findings = caught.value.findings
    kinds = [finding["kind"] for finding in findings]
    assert sorted(kinds) == ["alive", "refused", "unused"]
    assert type(caught.value) is {"alive": package.RunsLeftRunningError,
                                  "refused": package.RefusedCallsError,
                                  "unused": package.UnusedAnswersError}[kinds[0]]
    assert str(caught.value) == "\n".join(f"{f['kind']}: {f['message']}" for f in findings)
    assert findings[kinds.index("refused")]["args"] == ["frobnicate"]
    assert not vop.dir.parent.exists()


def test_a_directory_that_cannot_be_judged_fails_and_is_removed_all_the_same():
    with pytest.raises(package.StubVopError, match="^stub-vop-check could not judge the test's "
                       "directory: no directory at that path$"):
        with package.StubVop() as vop:
            shutil.rmtree(vop.dir)
    assert not vop.bin_dir.parent.exists()
    vop.close()  # again: nothing to do


def test_close_raises_nothing_where_the_companion_fails(monkeypatch):
    vop = package.StubVop()
    listening = vop.start("api", "--adapter", "mobile", "listen")
    vop._check = vop.bin_dir / "no-such-companion"
    with pytest.warns(ResourceWarning, match="the runs could not be ended"):
        vop.close()
    assert listening.returncode == -signal.SIGKILL
    assert not vop.dir.parent.exists()


def _beside_a_copy(place, companion, mode=0o755):
    """A copy of the program with `companion`'s bytes beside it in the companion's place."""
    place.mkdir()
    shutil.copy(os.path.realpath(package.program()), place / "stub-vop")
    (place / "stub-vop-check").write_bytes(companion)
    (place / "stub-vop-check").chmod(mode)
    return place / "stub-vop"


@pytest.mark.skipif(os.name == "nt", reason="a script or a file that is no program, as POSIX runs it")
@pytest.mark.parametrize("companion, reason", [
    (b"not a program\n", r"could not be started: \[Errno 8\] Exec format error: '[^']+'"),
    (b"#!/bin/sh\nexec sleep 30\n", r"gave no verdict within 1 s, and was ended"),
], ids=["not a program", "no verdict in time"])
def test_a_companion_that_gives_no_verdict_fails_the_test_and_the_session_goes_on(
        pytester, monkeypatch, companion, reason):
    """Asked after the call of a test with a refused run, and at the end of one without: each
    test fails once, saying why, and the next test still runs."""
    program = _beside_a_copy(pytester.path / "copy", companion)
    monkeypatch.setenv("STUB_VOP", str(program))
    monkeypatch.setattr(package, "_COMPANION_TIMEOUT_S", 1, raising=False)
    pytester.makepyfile("""
        def test_refused(stub_vop):
            stub_vop.run("frobnicate")

        def test_plain(stub_vop):
            stub_vop.run("api", "--adapter", "mobile", "seed")
    """)
    result = pytester.inline_run()
    assert result.ret == pytest.ExitCode.TESTS_FAILED
    failed = _failures(result)
    assert sorted(failed) == [("test_plain", "teardown"), ("test_refused", "call")], failed
    for message in failed.values():
        assert re.fullmatch("stub-vop-check could not judge the test's directory: " +
                            re.escape(str(program.parent / "stub-vop-check")) + " " + reason,
                            message), message


@pytest.mark.skipif(os.name == "nt", reason="a companion of the test's own is a POSIX script")
@pytest.mark.parametrize("companion, reason", [
    ('#!/bin/sh\necho \'{"reason":"the file went away"}\'\nexit 2\n', "the file went away"),
    ("#!/bin/sh\necho odd >&2\nexit 3\n", "odd"),
    ("#!/bin/sh\nexit 1\n", "it ended with status 1"),
], ids=["status 2", "another status", "no output"])
def test_a_fault_file_the_companion_cannot_judge_stays_and_fails_the_test(tmp_path, companion,
                                                                         reason):
    vop = package.StubVop()
    try:
        vop._check = tmp_path / "stub-vop-check"
        vop._check.write_text(companion)
        vop._check.chmod(0o755)
        with pytest.raises(package.StubVopError) as caught:
            vop.fault("seed", status=3)
        assert str(caught.value) == f"stub-vop-check could not judge the fault file: {reason}"
        assert (vop.dir / "fault-seed").read_bytes() == b"status 3\n"
    finally:
        vop._check = package._companion(vop.program)
        vop.close()


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0 or not shutil.which("setpriv"),
                    reason="needs root, and setpriv, to run the test as another user than a run")
def test_a_run_of_another_user_fails_the_test_and_leaves_nothing_behind(tmp_path):
    """A run that the test's user cannot end (a client that runs vop under sudo): the end fails
    the test once, naming it, and both directories go all the same."""
    shared = Path(tempfile.mkdtemp())
    try:
        shared.chmod(0o755)
        source = shared / "src"
        shutil.copytree(Path(package.__file__).parent, source / "stub_vop")
        for name in ("stub-vop", "stub-vop-check"):
            shutil.copy(Path(os.path.realpath(package.program())).parent / name, shared / name)
        script = shared / "test.py"
        script.write_text(textwrap.dedent("""
            import os, sys, time, warnings
            from stub_vop import StubVop, RunsLeftRunningError
            warnings.simplefilter("error")
            vop = StubVop(sys.argv[1])
            os.chmod(vop.dir.parent, 0o755)
            os.chmod(vop.dir, 0o777)
            print(vop.dir, flush=True)
            try:
                with vop:
                    while not list((vop.dir / ".stub-vop").glob("run-*")):
                        time.sleep(0.01)
            except RunsLeftRunningError as error:
                print(error.findings[0]["kind"], error.findings[0]["ended"], flush=True)
            print(os.path.exists(vop.dir.parent), flush=True)
        """))
        os.system(f"chmod -R a+rX {shared}")
        helper = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
             str(script), str(shared / "stub-vop")], stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, PYTHONPATH=str(source), TMPDIR=str(shared)))
        directory = helper.stdout.readline().strip()
        run = subprocess.Popen([str(shared / "stub-vop"), "api", "--adapter", "mobile", "listen"],
                               env=dict(os.environ, STUB_VOP_DIR=directory),
                               stdout=subprocess.DEVNULL)
        try:
            assert helper.stdout.read().split() == ["alive", "False", "False"]
            assert helper.wait(timeout=30) == 0
            assert run.poll() is None
        finally:
            run.kill()
            run.wait()
    finally:
        shutil.rmtree(shared)


def _subreaper(on):
    """Makes this process the one that an orphaned descendant goes to (Linux), so that its
    status can be waited for; False where the system has no such thing."""
    if not sys.platform.startswith("linux"):
        return False
    import ctypes

    return ctypes.CDLL(None, use_errno=True).prctl(36, int(on), 0, 0, 0) == 0  # SET_CHILD_SUBREAPER


def test_a_run_left_waiting_by_a_harness_killed_on_its_time_out_ends_itself(pytester):
    """pytest-timeout's thread method ends the whole pytest process at once (os._exit), so the
    fixture's teardown never comes: the bound on waiting that the test's directory sets ends
    the run by itself, its run file taken away. Without the plugin the harness is killed with
    SIGKILL, which ends it the same way."""
    told = pytester.path / "told"
    pytester.makepyfile(test_killed=f"""
        import subprocess, time

        def test_hangs(stub_vop):
            stub_vop.set_wait_limit(1000)
            listening = subprocess.Popen(
                ["vop", "api", "--adapter", "mobile", "listen"], stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=open({str(told)!r} + ".stderr", "wb"))
            assert listening.stdout.readline() == b"READY:stub\\n"
            run_file, = (stub_vop.dir / ".stub-vop").glob("run-*")
            with open({str(told)!r} + ".new", "w") as f:
                f.write(f"{{listening.pid}}\\n{{run_file}}\\n{{stub_vop.dir.parent}}\\n")
            __import__("os").replace({str(told)!r} + ".new", {str(told)!r})
            time.sleep(120)
    """)
    try:
        import pytest_timeout  # noqa: F401
        timeout = ["-p", "pytest_timeout", "--timeout", "1", "--timeout-method", "thread"]
    except ImportError:
        timeout = []  # killed below instead
    env = dict(os.environ, PYTEST_DISABLE_PLUGIN_AUTOLOAD="1", PYTEST_PLUGINS="stub_vop.plugin")
    reaping = _subreaper(True)
    try:
        harness = subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                                    *timeout, "test_killed.py"], cwd=pytester.path, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while not told.exists():
            assert harness.poll() is None, harness.stdout.read()
            assert time.monotonic() < deadline, "the test never started its run"
            time.sleep(0.01)
        pid, run_file, root = told.read_text().split("\n")[:3]
        if not timeout:
            harness.kill()
        output = harness.communicate(timeout=60)[0].decode()
        if timeout:
            assert "Timeout" in output and harness.returncode == 1, output
        # Ended by itself at the bound: its status, where it can be waited for, and its line.
        deadline = time.monotonic() + 30
        while True:
            if reaping:
                done, status = os.waitpid(int(pid), os.WNOHANG)
                if done:
                    assert os.waitstatus_to_exitcode(status) == 124
                    break
            else:
                try:
                    os.kill(int(pid), 0)
                except ProcessLookupError:
                    break
            assert time.monotonic() < deadline, "the run outlived the bound on its waiting"
            time.sleep(0.02)
        assert not Path(run_file).exists()
        assert b"lets a run wait: ended with status 124" in Path(f"{told}.stderr").read_bytes()
    finally:
        _subreaper(False)
        shutil.rmtree(root, ignore_errors=True) if told.exists() else None
