"""How a Python suite drives `vop`: replies, the event handshake, the follow stream, the call
log, and the error paths of the software under test."""
import json
import os
import pathlib
import subprocess
import warnings

EVENT = ('<EVENT type="msg" from="agent-a" json="{&quot;msg-id&quot;:&quot;in-1&quot;}">'
         'ping from subnet</EVENT>\n')


def test_replies(vop):
    assert vop("api", "--adapter", "mobile", "bind", "dev-1").stdout == \
        "BOUND:dev-1 token=mock-gw-secret\n"
    listing = json.loads(vop("endpoint", "list", "--json", "--show-all").stdout)
    assert listing["subnets"][0]["endpoints"][0]["id"] == "star-1"
    assert vop("send", "hello").stdout == "QUEUED:hello\n"


def test_refusal(vop):
    done = vop("endpoint", "list", "--show-all", "--json", check=False)
    assert done.returncode == 2
    assert done.stderr == 'stub-vop: unexpected args ["endpoint", "list", "--show-all", "--json"]\n'


def test_one_event_per_arming(vop, handshake):
    poll = lambda: vop("api", "--adapter", "mobile", "poll", "inbox").stdout
    assert poll() == ""
    (pathlib.Path(handshake) / "emit-event").touch()
    assert poll() == EVENT
    assert poll() == ""
    (pathlib.Path(handshake) / "event-emitted").unlink()  # re-arm
    assert poll() == EVENT


def test_follow_stream_read_line_by_line_and_killed(vop_env):
    follow = subprocess.Popen(["vop", "endpoint", "digest", "star-1", "--follow", "--json"],
                              env=vop_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        records = [json.loads(follow.stdout.readline()) for _ in range(2)]
        assert [r["version"] for r in records] == [1, 2]
        assert records[1]["turns"][0]["partial"] is True
        assert follow.stdout.readline() == b"\n"  # keep-alive, about every 200 ms
    finally:
        follow.kill()
        follow.wait()
    assert follow.returncode == -9


def read_call_log(log):
    """The logged calls. A line that does not parse (a run cut short in its write) is skipped
    with a warning that names it."""
    calls = []
    for number, line in enumerate(log.read_text().splitlines(), 1):
        try:
            calls.append(json.loads(line))
        except ValueError:
            warnings.warn(f"{log}:{number}: not a whole call line, skipped: {line[:60]!r}")
    return calls


def test_call_log_records_how_vop_was_called(vop, handshake):
    log = pathlib.Path(handshake) / "calls.jsonl"
    log.touch()  # the log is on only when this file exists
    vop("api", "--adapter", "mobile", "bind", "dev-1")
    vop("send", 'say "hi"')
    vop("nonsense", check=False)
    calls = read_call_log(log)
    assert calls == [["api", "--adapter", "mobile", "bind", "dev-1"],
                     ["send", 'say "hi"'],
                     ["nonsense"]]


def test_error_path_needs_a_fake_of_its_own(vop_env, tmp_path):
    """stub-vop's replies are fixed; to see how the software handles a failing `vop`, put a
    one-off fake ahead of it on PATH for this test only."""
    failing = tmp_path / "failing-bin"
    failing.mkdir()
    fake = failing / "vop"
    fake.write_text("#!/bin/sh\necho 'vop: gateway unreachable' >&2\nexit 1\n")
    fake.chmod(0o755)
    env = dict(vop_env, PATH=f"{failing}{os.pathsep}{vop_env['PATH']}")
    done = subprocess.run(["vop", "endpoint", "list", "--json", "--show-all"], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (1, "vop: gateway unreachable\n")
