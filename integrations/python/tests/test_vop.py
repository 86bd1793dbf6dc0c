"""How a Python suite drives `vop` through the `stub_vop` fixture: replies, the event handshake,
the follow stream, the call log and the error paths of the software under test.

The software under test runs `vop` by name: the fixture has put its own `vop` first on PATH.
"""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from stub_vop import Answer, Case, Delay, OnTerm, Stderr, StdoutBytes, StdoutText

EVENT = ('<EVENT type="msg" from="agent-a" json="{&quot;msg-id&quot;:&quot;in-1&quot;}">'
         'ping from subnet</EVENT>\n')


def vop(*words, check=True):
    """What the software under test does: run `vop` with its own environment, input closed."""
    return subprocess.run(["vop", *words], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, check=check)


def test_replies(stub_vop):
    assert vop("api", "--adapter", "mobile", "bind", "dev-1").stdout == \
        "BOUND:dev-1 token=mock-gw-secret\n"
    listing = json.loads(vop("endpoint", "list", "--json", "--show-all").stdout)
    assert listing["subnets"][0]["endpoints"][0]["id"] == "star-1"
    assert vop("send", "hello").stdout == "QUEUED:hello\n"


def test_refusal(stub_vop):
    stub_vop.expect_refusals()  # else a refused run fails the test
    done = vop("endpoint", "list", "--show-all", "--json", check=False)
    assert done.returncode == 2
    assert done.stderr == 'stub-vop: unexpected args ["endpoint", "list", "--show-all", "--json"]\n'


def test_one_event_per_arming(stub_vop):
    poll = lambda: vop("api", "--adapter", "mobile", "poll", "inbox").stdout
    assert poll() == ""
    stub_vop.arm()
    assert not stub_vop.fired()
    assert poll() == EVENT
    assert stub_vop.fired()
    assert poll() == ""
    stub_vop.rearm()
    assert not stub_vop.fired()
    assert poll() == EVENT


def test_follow_stream_read_line_by_line_and_ended(stub_vop):
    follow = stub_vop.start("endpoint", "digest", "star-1", "--follow", "--json")
    records = [json.loads(follow.stdout.readline()) for _ in range(2)]
    assert [r["version"] for r in records] == [1, 2]
    assert records[1]["turns"][0]["partial"] is True
    assert follow.stdout.readline() == b"\n"  # keep-alive, about every 200 ms
    # Left running: the fixture ends it after the test.


def test_call_log_records_how_vop_was_called(stub_vop):
    stub_vop.expect_refusals()
    vop("api", "--adapter", "mobile", "bind", "dev-1")
    subprocess.run(["vop", "send", 'say "hi"'], input="payload\n", capture_output=True, text=True)
    vop("nonsense", check=False)
    # Each assertion compares only the members it names.
    stub_vop.assert_called("api", "--adapter", "mobile", "bind", re.compile(r"dev-\d+"), times=1)
    stub_vop.assert_called("send", 'say "hi"', stdin="payload\n", stdin_bytes=8)
    stub_vop.assert_called("nonsense", refused=True)
    stub_vop.assert_not_called("endpoint", "list", "--json", "--show-all")
    stub_vop.assert_calls(["api", "--adapter", "mobile", "bind", "dev-1"], ["send", 'say "hi"'],
                          ["nonsense"])


def test_error_path_through_a_fault(stub_vop):
    """The software under test's handling of a failing `vop`: one command fails, the rest still
    answer as ever."""
    stub_vop.fault("list", status=1, stderr=["vop: gateway unreachable"])
    done = vop("endpoint", "list", "--json", "--show-all", check=False)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", "vop: gateway unreachable\n")
    assert vop("api", "--adapter", "mobile", "seed").stdout == "SEEDED:stub\n"
    stub_vop.clear_fault("list")
    assert vop("endpoint", "list", "--json", "--show-all").returncode == 0


def test_first_try_fails_and_the_retry_succeeds(stub_vop):
    stub_vop.fault("bind", status=75, stdout=["BOUND:nothing"], once=True)
    first = vop("api", "--adapter", "mobile", "bind", "d", check=False)
    assert (first.returncode, first.stdout) == (75, "BOUND:nothing\n")
    assert vop("api", "--adapter", "mobile", "bind", "d").stdout == "BOUND:d token=mock-gw-secret\n"
    stub_vop.assert_calls({"fault": "fault-bind", "answer": 1}, {"fault": None})


def test_fails_twice_then_succeeds(stub_vop):
    """A client that retries: the first two binds fail, every later one answers as usual."""
    stub_vop.fault("bind", Answer(Stderr("vop: gateway busy"), status=75, times=2),
                   Answer(reply=True))
    tries = [vop("api", "--adapter", "mobile", "bind", "d", check=False) for _ in range(4)]
    assert [(t.returncode, t.stderr) for t in tries] == [(75, "vop: gateway busy\n")] * 2 + \
        [(0, "")] * 2
    assert tries[2].stdout == "BOUND:d token=mock-gw-secret\n"
    assert [call["answer"] for call in stub_vop.calls()] == [1, 2, 3, 3]


def test_one_endpoint_fails(stub_vop):
    """`when` picks the runs by their words: here the third, the endpoint's id."""
    stub_vop.fault("digest", Answer(Stderr("vop: no endpoint star-2"), status=4),
                   when={3: "star-2"})
    failed = vop("endpoint", "digest", "star-2", "--json", check=False)
    assert (failed.returncode, failed.stdout, failed.stderr) == \
        (4, "", "vop: no endpoint star-2\n")
    assert json.loads(vop("endpoint", "digest", "star-1", "--json").stdout)["turns"]


def test_slow_success_timed_by_the_client(stub_vop):
    """A `vop` that answers right, but late: a client's time-out sees it as a failure."""
    stub_vop.fault("list", Answer(Delay(400), reply=True))
    words = ["vop", "endpoint", "list", "--json", "--show-all"]
    with pytest.raises(subprocess.TimeoutExpired):
        subprocess.run(words, stdin=subprocess.DEVNULL, capture_output=True, timeout=0.1)
    started = time.monotonic()
    done = subprocess.run(words, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert time.monotonic() - started >= 0.4
    assert json.loads(done.stdout)["self"]["id"] == "mobile-gw"


def test_crash_seen_as_a_signal(stub_vop):
    stub_vop.fault("send", Answer(Stderr("vop: out of memory"), signal="SEGV"))
    done = subprocess.run(["vop", "send", "hi"], input="payload", capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == \
        (-signal.SIGSEGV, "", "vop: out of memory\n")


def test_reply_that_does_not_parse(stub_vop):
    stub_vop.fault("digest", status=0, stdout=['{"turns":['])
    done = vop("endpoint", "digest", "star-1", "--json")
    with pytest.raises(json.JSONDecodeError):
        json.loads(done.stdout)


def test_client_times_out_on_a_hanging_vop(stub_vop):
    stub_vop.fault("list", hang=True)
    with pytest.raises(subprocess.TimeoutExpired):  # run() kills the child on time-out
        subprocess.run(["vop", "endpoint", "list", "--json", "--show-all"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=0.5)


def test_client_when_vop_is_not_installed(stub_vop):
    stub_vop.make_missing()  # for this test only
    with pytest.raises(FileNotFoundError):
        vop("api", "--adapter", "mobile", "seed")


def test_client_when_vop_cannot_start(stub_vop):
    stub_vop.make_not_executable()
    with pytest.raises(OSError):  # PermissionError outside Windows
        vop("api", "--adapter", "mobile", "seed")


def test_output_without_a_line_feed_and_raw_bytes(stub_vop):
    """A reply cut short of its line feed, then a CRLF, a NUL and a byte that is not UTF-8."""
    stub_vop.fault("digest", Answer(StdoutText("partial"), StdoutBytes(b"\r\n\0\xff"),
                                    reply=True))
    done = subprocess.run(["vop", "endpoint", "digest", "star-1", "--json"],
                          stdin=subprocess.DEVNULL, capture_output=True)
    assert done.stdout.startswith(b'partial\r\n\0\xff{"turns":')


def test_cases_pick_runs_by_pattern_and_word_count(stub_vop):
    """star-2 fails twice and then answers; any other one-digit star fails at once; the rest
    answer as usual. Each case counts its own answers."""
    stub_vop.fault("digest",
                   Case(Answer(status=1, times=2), Answer(reply=True), when={3: "star-2"}),
                   Case(Answer(Stderr("vop: no such endpoint"), status=4),
                        when_glob={3: "star-?"}, words=4))
    statuses = [vop("endpoint", "digest", star, "--json", check=False).returncode
                for star in ["star-2", "star-3", "star-2", "star-2", "star-33"]]
    assert statuses == [1, 4, 1, 0, 0]


def test_send_fails_only_for_an_input_that_asks_for_a_retry(stub_vop):
    stub_vop.fault("send", status=75, input_contains='"retry"')
    send = ["vop", "send", "hi"]
    assert subprocess.run(send, input=b"first try", capture_output=True).returncode == 0
    assert subprocess.run(send, input=b'{"retry": true}', capture_output=True).returncode == 75


@pytest.mark.skipif(os.name == "nt", reason="a termination request there cannot be caught")
def test_a_vop_that_ends_cleanly_when_asked(stub_vop):
    stub_vop.fault("list", Answer(StdoutText("partial"), hang=True,
                                  on_term=OnTerm(Stderr("vop: interrupted"), status=0)))
    client = subprocess.Popen(["vop", "endpoint", "list", "--json", "--show-all"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    assert client.stdout.read(7) == b"partial"
    client.terminate()
    assert client.communicate(timeout=10) == (b"", b"vop: interrupted\n")
    assert client.returncode == 0


@pytest.mark.skipif(os.name == "nt", reason="a termination request there cannot be caught")
def test_a_vop_that_ignores_a_termination_request(stub_vop):
    """For a client that escalates to SIGKILL after its grace period."""
    stub_vop.fault("list", hang=True, on_term="ignore")
    client = subprocess.Popen(["vop", "endpoint", "list", "--json", "--show-all"],
                              stdin=subprocess.DEVNULL)
    while not list((stub_vop.dir / ".stub-vop").glob("run-*")):  # it waits now
        time.sleep(0.01)
    client.terminate()
    with pytest.raises(subprocess.TimeoutExpired):
        client.wait(timeout=0.3)
    client.kill()
    assert client.wait(timeout=10) == -signal.SIGKILL
