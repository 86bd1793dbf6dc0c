"""The fixture's own promises: where it puts things, the fault files it writes, how it reads
the call log, and that nothing is left behind."""
import os
import shutil
import subprocess
import warnings
from pathlib import Path

import pytest

import stub_vop as package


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
    (dict(), b"status 1\n"),
    (dict(status=0, stdout="one line"), b"status 0\nstdout one line\n"),
    (dict(status=255, stdout=["a", "", " spaced "], stderr=[b"\xff raw"]),
     b"status 255\nstdout a\nstdout \nstdout  spaced \nstderr \xff raw\n"),
    (dict(stderr=["caf\u00e9"], delay_ms=0, hang=True, once=True),
     b"status 1\nstderr caf\xc3\xa9\ndelay 0\nhang\nonce\n"),
    (dict(delay_ms=86_400_000), b"status 1\ndelay 86400000\n"),
]


@pytest.mark.parametrize("arguments, content", FAULTS)
def test_fault_file(stub_vop, arguments, content):
    path = stub_vop.fault("digest", **arguments)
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


@pytest.mark.parametrize("command, arguments", [
    ("nonsense", {}),
    ("Bind", {}),
    ("fault-bind", {}),
    ("bind", dict(status=256)),
    ("bind", dict(status=-1)),
    ("bind", dict(status=True)),
    ("bind", dict(status="1")),
    ("bind", dict(stdout=["two\nlines"])),
    ("bind", dict(stderr=["carriage\rreturn"])),
    ("bind", dict(stdout=[b"raw\n"])),
    ("bind", dict(delay_ms=-1)),
    ("bind", dict(delay_ms=86_400_001)),
    ("bind", dict(delay_ms=1.5)),
])
def test_fault_refuses_at_once(stub_vop, command, arguments):
    with pytest.raises(ValueError):
        stub_vop.fault(command, **arguments)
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
