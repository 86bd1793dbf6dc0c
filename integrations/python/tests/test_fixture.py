"""The fixture's own promises: where it puts things, the fault files it writes, how it reads
the call log, and that nothing is left behind."""
import importlib.metadata
import os
import re
import shutil
import signal
import subprocess
import warnings
from pathlib import Path

import pytest

import stub_vop as package
from stub_vop import Answer, Delay, Stderr, Stdout


def test_vop_on_path_is_the_program_and_the_handshake_is_fresh(stub_vop):
    found = shutil.which("vop")  # os.environ, as software started without an env= sees it
    assert found == str(stub_vop.bin_dir / "vop")
    assert os.path.samefile(found, stub_vop.program)
    assert stub_vop.program.is_absolute()
    assert shutil.which("vop", path=stub_vop.env["PATH"]) == found
    assert os.environ["STUB_VOP_DIR"] == stub_vop.env["STUB_VOP_DIR"] == str(stub_vop.dir)
    assert sorted(os.listdir(stub_vop.dir)) == ["calls.jsonl"]
    assert (stub_vop.dir / "calls.jsonl").read_bytes() == b""
    assert os.listdir(stub_vop.bin_dir) == ["vop"]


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
    # Answers: lines in the order given across both streams, one answer after another.
    ((Answer(status=1, times=2), Answer(reply=True)), dict(),
     b"times 2\nstatus 1\nthen\nreply\n"),
    ((Answer(Stderr("warn"), Delay(250), Stdout("late"), Stderr(""), status=0, reply=True),),
     dict(), b"status 0\nstderr warn\ndelay 250\nstdout late\nstderr \nreply\n"),
    ((Answer(signal="SEGV"), Answer(signal="SIGKILL", times=1_000_000),
      Answer(signal=signal.SIGTERM)), dict(once=True),
     b"signal SEGV\nthen\ntimes 1000000\nsignal KILL\nthen\nsignal TERM\nonce\n"),
    ((Answer(Stdout(b"\xff"), Delay(0), hang=True),),
     dict(when={3: "star 7", 1: "endpoint", 1_000_000: ""}),
     b"when 1 endpoint\nwhen 3 star 7\nwhen 1000000 \nstdout \xff\ndelay 0\nhang\n"),
]


@pytest.mark.parametrize("answers, arguments, content", FAULTS)
def test_fault_file(stub_vop, answers, arguments, content):
    path = stub_vop.fault("digest", *answers, **arguments)
    assert path == stub_vop.dir / "fault-digest"
    assert path.read_bytes() == content
    # Written under another name and moved into place: no temporary is left beside it.
    assert sorted(os.listdir(stub_vop.dir)) == ["calls.jsonl", "fault-digest"]


def test_a_fault_replaces_the_last_and_clear_fault_removes_it(stub_vop):
    stub_vop.fault("send", status=4)
    with open(stub_vop.dir / "fault-send", "rb") as reading:
        stub_vop.fault("send", status=5)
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
    "times only": (lambda vop: vop.fault("bind", Answer(times=3)), "an empty answer"),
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
    "not an answer": (lambda vop: vop.fault("bind", "status 1"), "answers are Answer objects"),
    "when 0": (lambda vop: vop.fault("bind", when={0: "x"}), "a when word number must be"),
    "when too far": (lambda vop: vop.fault("bind", when={1_000_001: "x"}), "number must be"),
    "when '3'": (lambda vop: vop.fault("bind", when={"3": "x"}), "number must be"),
    "when line break": (lambda vop: vop.fault("bind", when={3: "a\nb"}), "when text cannot"),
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
        assert stub_vop.fault(command).name == f"fault-{command}"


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


def test_calls_without_a_log_is_empty(stub_vop):
    (stub_vop.dir / "calls.jsonl").unlink()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert stub_vop.calls() == []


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
    result = pytester.runpytest_inprocess("-rA")
    result.assert_outcomes(**outcome)
    result.stdout.fnmatch_lines(["*no stub-vop program: *(pip install stub-vop), set STUB_VOP*"])


def test_the_readme_examples_pass(pytester):
    # The package's own README: the source's, or the copy in the installed package's metadata.
    source = Path(__file__).parents[1] / "README.md"
    text = source.read_text() if source.is_file() else \
        importlib.metadata.metadata("stub-vop").get_payload()
    blocks = [block for block in re.findall(r"^```python\n(.*?)^```$", text, re.M | re.S)
              if "def test_" in block]
    pytester.makepyfile(**{f"test_readme_{number}": block for number, block in enumerate(blocks)})
    pytester.runpytest_inprocess().assert_outcomes(passed=sum(b.count("def test_") for b in blocks))
