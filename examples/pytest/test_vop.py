"""How a Python suite drives `vop`: replies, the event handshake, the follow stream, the call
log, and fault files for the error paths of the software under test."""
import json
import pathlib
import subprocess
import warnings

import pytest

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
    vop("send", 'say "hi"', input="payload\n")
    vop("nonsense", check=False)
    calls = read_call_log(log)
    assert calls == [
        {"args": ["api", "--adapter", "mobile", "bind", "dev-1"]},
        {"args": ["send", 'say "hi"'], "stdin": "payload\n", "stdin_bytes": 8},
        {"args": ["nonsense"]},
    ]


def fault(handshake, command, text):
    """Makes `command` answer as `text` says. Written under another name and renamed, so that a
    run never reads half a file."""
    temporary = pathlib.Path(handshake) / f"fault-{command}.writing"
    temporary.write_text(text)
    temporary.replace(pathlib.Path(handshake) / f"fault-{command}")


def test_error_path_of_the_software_under_test(vop, handshake):
    fault(handshake, "list", "stderr vop: gateway unreachable\nstatus 1\n")
    done = vop("endpoint", "list", "--json", "--show-all", check=False)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", "vop: gateway unreachable\n")
    # Every other command keeps its reply.
    assert vop("api", "--adapter", "mobile", "seed").stdout == "SEEDED:stub\n"


def test_first_try_fails_and_the_retry_succeeds(vop, handshake):
    fault(handshake, "send", "once\nstatus 75\n")
    assert vop("send", "hi", check=False).returncode == 75
    assert vop("send", "hi").stdout == "QUEUED:hi\n"


def test_reply_that_does_not_parse(vop, handshake):
    fault(handshake, "digest", "stdout {\"turns\":[\nstatus 0\n")
    done = vop("endpoint", "digest", "star-1", "--json")
    with pytest.raises(json.JSONDecodeError):
        json.loads(done.stdout)


def test_client_times_out_on_a_hanging_vop(vop_env, handshake):
    fault(handshake, "list", "hang\n")
    with pytest.raises(subprocess.TimeoutExpired):  # run() kills the child on time-out
        subprocess.run(["vop", "endpoint", "list", "--json", "--show-all"], env=vop_env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=0.5)
