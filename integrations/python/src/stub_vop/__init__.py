"""The `stub-vop` program for Python test suites, and the helpers a test needs around it.

`program()` gives the native program's path. `StubVop` gives one test its own `vop` and its own
handshake directory; the pytest plugin of this package offers it as the `stub_vop` fixture, and
any other harness can use it as a context manager:

    with stub_vop.StubVop() as vop:
        vop.arm()
        subprocess.run(["vop", "api", "--adapter", "mobile", "poll", "inbox"], env=vop.env)
        assert vop.fired()

`Answer`, with the lines `Stdout`, `Stderr` and `Delay`, says how a faulted command answers:

    vop.fault("bind", Answer(status=1, times=2), Answer(reply=True))  # fails twice, then works

The assertions compare only the members of the call log that they name:

    vop.assert_called("api", "--adapter", "mobile", "bind", re.compile(r"dev-\d+"), times=3)
"""

from __future__ import annotations

import base64
import importlib.metadata
import json
import os
import re
import shutil
import signal as _signal
import stat
import subprocess
import tempfile
import time
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None  # type: ignore[assignment]

__all__ = ["COMMANDS", "FAULT_KEYS", "SIGNALS", "Answer", "CallLogChangedError", "CallLogWarning",
           "Case", "ClearedEnvironmentError", "Delay", "OnTerm", "RefusedCallsError",
           "RunsLeftRunningError", "Stderr", "StderrBytes", "StderrText", "Stdout", "StdoutBytes",
           "StdoutText", "StubVopError", "StubVop", "UnusedAnswersError", "program"]

#: The commands a fault file can be written for, as `fault-<command>` names them.
COMMANDS = ("bind", "seed", "listen", "poll", "list", "send", "follow", "digest", "after")
#: The keys of a fault file's lines.
FAULT_KEYS = ("status", "stdout", "stderr", "delay", "hang", "once", "then", "times", "reply", "signal", "when", "stdout-text", "stderr-text", "stdout-bytes", "stderr-bytes", "case", "when-glob", "words", "input-contains", "on-term")
#: The signals an answer can end with, by the names the fault file gives them.
SIGNALS = ("HUP", "INT", "QUIT", "ILL", "ABRT", "BUS", "FPE", "KILL", "USR1", "SEGV", "USR2", "PIPE", "ALRM", "TERM")

_PROGRAM_NAME = "stub-vop.exe" if os.name == "nt" else "stub-vop"
_RUN_NAME = re.compile(r"run-(\d+)-[0-9a-f]{16}")
_VOP_NAME = "vop.exe" if os.name == "nt" else "vop"
_MAX_DELAY_MS = 86_400_000
_MAX_COUNT = 1_000_000

Text = Union[str, bytes]


class CallLogWarning(UserWarning):
    """A line of the call log that is not a call-log object; it is left out of `calls()`."""


class StubVopError(AssertionError):
    """What the helper found wrong with the test's runs of `vop`: each failure below is one."""


class RefusedCallsError(StubVopError):
    """`vop` refused runs that the test did not say it expects (`StubVop.expect_refusals()`)."""


class CallLogChangedError(RefusedCallsError):
    """The call log was removed, replaced, cut back or rewritten, or holds a line that is cut or
    does not parse: refused runs may be missing from it."""


class ClearedEnvironmentError(StubVopError):
    """Runs of `vop` whose environment held no STUB_VOP_DIR, which found the handshake
    directory through `stub-vop.dir` beside `vop` (`StubVop.allow_cleared_environment()`)."""


class UnusedAnswersError(StubVopError):
    """A fault's answers that no run got, at the test's end (`fault(..., may_go_unused=True)`)."""


class RunsLeftRunningError(StubVopError):
    """Runs of `vop` that the test started and left alive, ended at its end
    (`StubVop.allow_left_running()`)."""


def program() -> Path:
    """The native program's absolute path.

    `$STUB_VOP` when it is set (a build of your own), else the program installed with this
    package, else `stub-vop` on PATH. Raises FileNotFoundError naming all three, and how to
    get a program, when none is there.
    """
    named = os.environ.get("STUB_VOP")
    if named:
        path = Path(os.path.abspath(named))
        if not path.is_file():
            raise FileNotFoundError(f"STUB_VOP names {named}, which is not a file")
        return path
    installed = _installed_program()
    if installed is not None:
        return installed
    on_path = shutil.which("stub-vop")
    if on_path is not None:
        return Path(os.path.abspath(on_path))
    raise FileNotFoundError(
        "this package holds no program for this platform (the wheel of your platform holds one:"
        " pip install ./stub_vop-<version>-py3-none-<platform>.whl); no stub-vop program: set"
        " STUB_VOP to the path of a build, or put stub-vop on PATH (a source tree builds it with:"
        " cmake --preset release && cmake --build --preset release --target stub-vop)")


def _installed_program() -> Optional[Path]:
    # The installer's record says where the scripts went, for a venv and a user install alike.
    try:
        files = importlib.metadata.distribution("stub-vop").files or []
    except importlib.metadata.PackageNotFoundError:
        return None
    for file in files:
        if file.name == _PROGRAM_NAME:
            path = Path(os.path.abspath(file.locate()))
            if path.is_file():
                return path
    return None


def _lock_held(path: Path) -> Optional[bool]:
    """Whether the run of a run file is alive (it holds the file's lock), or None where the
    file cannot be opened (it went meanwhile)."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def _end_run(path: Path, pid: int) -> bool:
    """Ends the run of a run file if it is alive, never a process that merely has its pid now,
    and waits for it to go; removes the file of a run that had ended. Whether it was alive."""
    if os.name == "nt":
        return _end_windows_run(path, pid)
    pidfd = None
    if hasattr(os, "pidfd_open"):
        try:
            pidfd = os.pidfd_open(pid)  # type: ignore[attr-defined]
        except ProcessLookupError:
            path.unlink(missing_ok=True)  # no process has the pid: the run has ended
            return False
        except OSError:
            pidfd = None  # a kernel without pidfds: the lock is checked just before the kill
    try:
        # A run that holds the lock after the pidfd was opened is the process it names.
        held = _lock_held(path)
        if not held:
            if held is False:
                path.unlink(missing_ok=True)
            return False
        try:
            if pidfd is not None:
                _signal.pidfd_send_signal(pidfd, _signal.SIGKILL)  # type: ignore[attr-defined]
            else:
                os.kill(pid, _signal.SIGKILL)
        except ProcessLookupError:
            return False
        # Its lock goes with it; a kill is not refused, so the wait is bounded only in case.
        deadline = time.monotonic() + 10
        while _lock_held(path) and time.monotonic() < deadline:
            time.sleep(0.005)
        return True
    finally:
        if pidfd is not None:
            os.close(pidfd)


def _end_windows_run(path: Path, pid: int) -> bool:
    # The system deletes a run's file as the run ends: with the process open, a file that is
    # still there is that process's.
    import ctypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)  # type: ignore[attr-defined]
    kernel32.OpenProcess.restype = ctypes.c_void_p
    kernel32.OpenProcess.argtypes = (ctypes.c_uint32, ctypes.c_int, ctypes.c_uint32)
    kernel32.TerminateProcess.argtypes = (ctypes.c_void_p, ctypes.c_uint)
    kernel32.WaitForSingleObject.argtypes = (ctypes.c_void_p, ctypes.c_uint32)
    kernel32.CloseHandle.argtypes = (ctypes.c_void_p,)
    handle = kernel32.OpenProcess(0x0001 | 0x00100000, False, pid)  # terminate, synchronize
    if not handle:
        return False
    try:
        if not path.exists():
            return False
        kernel32.TerminateProcess(handle, 1)
        kernel32.WaitForSingleObject(handle, 10_000)
        return True
    finally:
        kernel32.CloseHandle(handle)


def _call(line: bytes) -> Optional[Dict[str, Any]]:
    """The call-log object on one line, or None for a line that is not one."""
    try:
        call = json.loads(line)
    except ValueError:
        return None
    return call if isinstance(call, dict) else None


def _same(want: Any, value: Any) -> bool:
    if isinstance(want, re.Pattern):
        return isinstance(value, str) and want.fullmatch(value) is not None
    return bool(want == value)


def _matches(call: Mapping[str, Any], words: Sequence[Any], members: Mapping[str, Any]) -> bool:
    """Whether a call has `words` (when given) and the members named, compared as the
    assertions compare them."""
    wanted = dict(members)
    if words:
        wanted["args"] = list(words)
    for name, want in wanted.items():
        if want is None:
            if name in call:
                return False
        elif name not in call:
            return False
        elif name == "args" and not isinstance(want, (str, bytes, re.Pattern)) and \
                isinstance(want, Sequence):
            args = call["args"]
            if not isinstance(args, list) or len(args) != len(want) or \
                    not all(_same(w, a) for w, a in zip(want, args)):
                return False
        elif not _same(want, call[name]):
            return False
    return True


def _shown(value: Any) -> str:
    if isinstance(value, re.Pattern):
        return f"re.compile({value.pattern!r})"
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, Sequence) and not isinstance(value, bytes):
        return "[" + ", ".join(_shown(item) for item in value) + "]"
    return repr(value)


def _describe(words: Sequence[Any], members: Mapping[str, Any]) -> str:
    wanted = dict(members)
    if words:
        wanted["args"] = list(words)
    if not wanted:
        return "with any words"
    return "with " + ", ".join(f"{name} {_shown(want)}" if want is not None else f"no {name}"
                               for name, want in wanted.items())


def _listing(calls: Sequence[Mapping[str, Any]], hits: Sequence[bool]) -> str:
    """The runs, those that matched marked with `>`."""
    if not calls:
        return "it was never run"
    return "its runs:\n" + "\n".join(
        f"{'>' if hit else ' '} {number}: {json.dumps(call, ensure_ascii=False)}"
        for number, (call, hit) in enumerate(zip(calls, hits), start=1))


def _check_command(command: str) -> None:
    if command not in COMMANDS:
        raise ValueError(
            f"no fault file for {command!r}: the commands are {', '.join(COMMANDS)}")


def _line(key: str, value: Union[int, bytes, None] = None) -> bytes:
    """One line of a fault file: the key, and its value after one space."""
    assert key in FAULT_KEYS, key
    if value is None:
        return key.encode() + b"\n"
    raw = str(value).encode() if isinstance(value, int) else value
    return key.encode() + b" " + raw + b"\n"


def _text(what: str, text: Any) -> bytes:
    """The bytes of a text that ends up as the rest of one line: str (as UTF-8) or bytes."""
    if isinstance(text, str):
        raw = text.encode("utf-8")
    elif isinstance(text, (bytes, bytearray)):
        raw = bytes(text)
    else:
        raise ValueError(f"{what} must be str or bytes, not {text!r}")
    if b"\n" in raw or b"\r" in raw:
        raise ValueError(f"{what} text cannot hold a line break: {text!r}")
    return raw


def _texts(texts: Union[Text, Iterable[Text]]) -> List[Text]:
    # A lone string is one line: iterating it would give one line per character.
    return [texts] if isinstance(texts, (str, bytes)) else list(texts)


def _whole_number(name: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"{name} must be a whole number from {low} to {high}, not {value!r}")
    return value


def _signal_name(value: Any) -> str:
    name = value.name if isinstance(value, _signal.Signals) else value
    if isinstance(name, str) and name.startswith("SIG"):
        name = name[3:]
    if name not in SIGNALS:
        raise ValueError(f"no signal {value!r} for an answer: the signals are {', '.join(SIGNALS)}")
    return name


@dataclass(frozen=True)
class Stdout:
    """A line of an answer on standard output: `text` and a line feed, in one write."""

    text: Text

    def __post_init__(self) -> None:
        _text("Stdout", self.text)


@dataclass(frozen=True)
class Stderr:
    """A line of an answer on standard error: `text` and a line feed, in one write."""

    text: Text

    def __post_init__(self) -> None:
        _text("Stderr", self.text)


@dataclass(frozen=True)
class StdoutText:
    """`text` alone on standard output, with no line feed after it, in one write."""

    text: Text

    def __post_init__(self) -> None:
        _text("StdoutText", self.text)


@dataclass(frozen=True)
class StderrText:
    """`text` alone on standard error, with no line feed after it, in one write."""

    text: Text

    def __post_init__(self) -> None:
        _text("StderrText", self.text)


def _raw(what: str, data: Any) -> None:
    if not isinstance(data, (bytes, bytearray)):
        raise ValueError(f"{what} takes bytes, not {data!r}")


@dataclass(frozen=True)
class StdoutBytes:
    """Any bytes on standard output, as they are (a carriage return, a NUL, bytes that are not
    UTF-8), in one write."""

    data: bytes

    def __post_init__(self) -> None:
        _raw("StdoutBytes", self.data)


@dataclass(frozen=True)
class StderrBytes:
    """Any bytes on standard error, as they are, in one write."""

    data: bytes

    def __post_init__(self) -> None:
        _raw("StderrBytes", self.data)


@dataclass(frozen=True)
class Delay:
    """A wait of `ms` milliseconds (0 to 86400000) at its place among an answer's lines."""

    ms: int

    def __post_init__(self) -> None:
        _whole_number("Delay ms", self.ms, 0, _MAX_DELAY_MS)


Line = Union[Stdout, Stderr, StdoutText, StderrText, StdoutBytes, StderrBytes, Delay]
_LINE_KEYS = {Stdout: "stdout", Stderr: "stderr", StdoutText: "stdout-text",
              StderrText: "stderr-text", StdoutBytes: "stdout-bytes", StderrBytes: "stderr-bytes"}


@dataclass(frozen=True, init=False)
class OnTerm:
    """What a termination request (SIGTERM, SIGINT, SIGHUP; Ctrl+C or Ctrl+Break on Windows)
    does while an answer waits: write the `Stdout` and `Stderr` lines, in order, then exit with
    `status` (0 to 255). `Answer(on_term="ignore")` ignores such requests instead."""

    lines: Tuple[Union[Stdout, Stderr], ...]
    status: int

    def __init__(self, *lines: Union[Stdout, Stderr], status: int) -> None:
        for line in lines:
            if not isinstance(line, (Stdout, Stderr)):
                raise ValueError(f"an OnTerm's lines are Stdout or Stderr, not {line!r}")
        _whole_number("OnTerm status", status, 0, 255)
        object.__setattr__(self, "lines", tuple(lines))
        object.__setattr__(self, "status", status)

    def _file_lines(self) -> List[bytes]:
        content = [_line("on-term", b"status " + str(self.status).encode())]
        for line in self.lines:
            key = b"stdout " if isinstance(line, Stdout) else b"stderr "
            content.append(_line("on-term", key + _text("OnTerm", line.text)))
        return content


@dataclass(frozen=True, init=False)
class Answer:
    """How one run of a faulted command answers.

    The run writes `lines` (`Stdout`, `Stderr`, `StdoutText`, `StderrText`, `StdoutBytes`,
    `StderrBytes` and `Delay`) in the order given; then, with `reply`, it does what the command
    does without a fault (its reply, the follow stream, `listen`'s ready line and idling,
    `poll`'s handshake); then it ends: killed by `signal` (a name of SIGNALS, with or without
    "SIG", or a `signal.Signals`), or staying alive until killed with `hang`, or else exiting
    with `status` (1 by default, 0 with `reply`). While it waits, `on_term` says what a
    termination request does: "ignore", or an `OnTerm`. The answer serves `times` runs in a
    row; `Answer(times=2)` alone is two runs that exit with 1 and write nothing. Raises
    ValueError at once for a value out of range, an unknown signal, `signal` with `hang`, or an
    answer given nothing at all.
    """

    lines: Tuple[Line, ...]
    status: Optional[int]
    reply: bool
    signal: Optional[str]
    hang: bool
    times: int
    on_term: Union[str, OnTerm, None]

    def __init__(self, *lines: Line, status: Optional[int] = None, reply: bool = False,
                 signal: Union[str, _signal.Signals, None] = None, hang: bool = False,
                 times: Optional[int] = None, on_term: Union[str, OnTerm, None] = None) -> None:
        for line in lines:
            if not isinstance(line, (Delay, *_LINE_KEYS)):
                raise ValueError(f"an answer's lines are Stdout, Stderr, StdoutText, StderrText,"
                                 f" StdoutBytes, StderrBytes or Delay, not {line!r}")
        if status is not None:
            _whole_number("status", status, 0, 255)
        name = None if signal is None else _signal_name(signal)
        if name is not None and hang:
            raise ValueError("an answer ends either with a signal or by hanging, not both")
        if on_term is not None and on_term != "ignore" and not isinstance(on_term, OnTerm):
            raise ValueError(f"on_term is \"ignore\" or an OnTerm, not {on_term!r}")
        if times is not None:
            _whole_number("times", times, 1, _MAX_COUNT)
        elif not (lines or status is not None or reply or name or hang or on_term):
            raise ValueError(
                "an empty answer: give it lines, a status, reply, a signal, hang or times")
        for field, value in (("lines", tuple(lines)), ("status", status), ("reply", bool(reply)),
                             ("signal", name), ("hang", bool(hang)), ("times", times or 1),
                             ("on_term", on_term)):
            object.__setattr__(self, field, value)

    def _file_lines(self) -> List[bytes]:
        content = [] if self.times == 1 else [_line("times", self.times)]
        if self.status is not None:
            content.append(_line("status", self.status))
        if self.on_term == "ignore":
            content.append(_line("on-term", b"ignore"))
        elif isinstance(self.on_term, OnTerm):
            content += self.on_term._file_lines()
        for line in self.lines:
            if isinstance(line, Delay):
                content.append(_line("delay", line.ms))
            elif isinstance(line, (StdoutBytes, StderrBytes)):
                content.append(_line(_LINE_KEYS[type(line)], base64.b64encode(line.data)))
            else:
                key = _LINE_KEYS[type(line)]
                content.append(_line(key, _text(key, line.text)))
        if self.reply:
            content.append(_line("reply"))
        if self.signal is not None:
            content.append(_line("signal", self.signal.encode()))
        if self.hang:
            content.append(_line("hang"))
        # An answer of `times` alone still needs its line, whatever the count.
        return content or [_line("times", self.times)]


def _word_text(what: str, text: Any) -> str:
    """A text that a word can be: UTF-8 without a NUL byte, and no line break in the file."""
    raw = _text(what, text)
    try:
        word = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"{what} text must be UTF-8, as a word is: {text!r}") from None
    if "\0" in word:
        raise ValueError(f"{what} text cannot hold a NUL byte, as no word can: {text!r}")
    return word


def _glob(pattern: str) -> "re.Pattern[str]":
    """A `when-glob` pattern as a regular expression: `*` any run, `?` one character."""
    return re.compile("".join(".*" if c == "*" else "." if c == "?" else re.escape(c)
                              for c in pattern), re.S)


@dataclass(frozen=True, init=False)
class Case:
    """One case of a fault: the runs it applies to, and its own answers, counted apart from
    every other case's. A run is answered by the first case whose conditions all hold:

    - `when`: word number (1 is the first word after the program's name) to its exact text;
    - `when_glob`: word number to a pattern, `*` any run of characters, `?` one character;
    - `words`: the number of words, exactly;
    - `input_contains`: a text that `send`'s input holds somewhere (`send` only).

    `answers` are `Answer`s, as for `fault()`; none is one answer that exits with 1. With
    `once`, its last answer goes to one run only. Raises ValueError at once for a condition
    that no run can meet.
    """

    answers: Tuple[Answer, ...]
    when: Tuple[Tuple[int, str], ...]
    when_glob: Tuple[Tuple[int, str], ...]
    words: Optional[int]
    input_contains: Optional[bytes]
    once: bool

    def __init__(self, *answers: Answer, when: Optional[Mapping[int, Text]] = None,
                 when_glob: Optional[Mapping[int, Text]] = None, words: Optional[int] = None,
                 input_contains: Optional[Text] = None, once: bool = False) -> None:
        for answer in answers:
            if not isinstance(answer, Answer):
                raise ValueError(f"a case's answers are Answer objects, not {answer!r}")
        exact = tuple(sorted(
            (_whole_number("a when word number", n, 1, _MAX_COUNT), _word_text("when", t))
            for n, t in (when or {}).items()))
        glob = tuple(sorted(
            (_whole_number("a when_glob word number", n, 1, _MAX_COUNT),
             _word_text("when_glob", t)) for n, t in (when_glob or {}).items()))
        if words is not None:
            _whole_number("words", words, 1, _MAX_COUNT)
            past = [n for n, _ in exact + glob if n > words]
            if past:
                raise ValueError(f"word {max(past)} can never hold: the case has words {words}")
        contains = None if input_contains is None else _text("input_contains", input_contains)
        for field, value in (("answers", tuple(answers) or (Answer(status=1),)), ("when", exact),
                             ("when_glob", glob), ("words", words),
                             ("input_contains", contains), ("once", bool(once))):
            object.__setattr__(self, field, value)

    def _conditional(self) -> bool:
        return bool(self.when or self.when_glob or self.words or self.input_contains is not None)

    def _turns(self) -> int:
        return sum(answer.times for answer in self.answers)

    def _file_lines(self) -> List[bytes]:
        content = [_line("when", str(n).encode() + b" " + t.encode()) for n, t in self.when]
        content += [_line("when-glob", str(n).encode() + b" " + t.encode())
                    for n, t in self.when_glob]
        if self.words is not None:
            content.append(_line("words", self.words))
        if self.input_contains is not None:
            content.append(_line("input-contains", self.input_contains))
        for index, answer in enumerate(self.answers):
            if index:
                content.append(_line("then"))
            content += answer._file_lines()
        if self.once:
            content.append(_line("once"))
        return content

    def _holds(self, call: Mapping[str, Any]) -> Optional[bool]:
        """Whether a logged run meets the case's conditions; None where its kept input cannot
        tell."""
        args = call.get("args")
        if not isinstance(args, list):
            return False
        if self.words is not None and len(args) != self.words:
            return False
        for number, text in self.when:
            if number > len(args) or args[number - 1] != text:
                return False
        for number, pattern in self.when_glob:
            if number > len(args) or not isinstance(args[number - 1], str) or \
                    _glob(pattern).fullmatch(args[number - 1]) is None:
                return False
        if self.input_contains is None:
            return True
        if "stdin" in call:
            kept = str(call["stdin"]).encode("utf-8")
        else:
            try:
                kept = base64.b64decode(call.get("stdin_base64", ""))
            except ValueError:
                return None
        if self.input_contains in kept:
            return True
        return None if call.get("stdin_truncated") else False


class StubVop:
    """One test's `vop`: a private directory holding it, a fresh handshake directory with the
    call log on, and the helpers around both.

    Attributes:
        dir: the handshake directory (`STUB_VOP_DIR`), holding an empty `calls.jsonl`.
        bin_dir: a directory holding `vop`, the program under that name, and `stub-vop.dir`,
            which names `dir` for runs whose environment has no `STUB_VOP_DIR`.
        program: the native program's absolute path.
        env: a copy of the environment with `bin_dir` first on PATH and `STUB_VOP_DIR` set.

    `close()` (or leaving the `with` block) ends every run of `vop` of this directory that is
    still alive, those started with `start()` and those the software under test started, and
    removes both directories. Leaving the `with` block without an exception first checks that
    `vop` refused no run, that no run had a cleared environment and that the call log is whole
    (`check_refusals()`), then that each fault's answers were used (`check_answers_used()`),
    and after ending them, that the test left no run alive but those of `start()`.
    """

    def __init__(self, program_path: Union[str, os.PathLike[str], None] = None) -> None:
        self.program = Path(os.path.abspath(program_path)) if program_path else program()
        self._root = Path(tempfile.mkdtemp(prefix="stub-vop-"))
        self._started: List[subprocess.Popen[Any]] = []
        self._refusals_expected = False
        self._cleared_allowed = False
        self._left_running_allowed = False
        # Each command's fault as the helper wrote it, with where the log stood then, and what
        # faults since replaced or cleared left unused.
        self._faults: Dict[str, Tuple[Tuple[Case, ...], bool, int]] = {}
        self._unused: List[str] = []
        # Set by the fixture when the test itself did not pass: its end is not judged then.
        self._judge_end = True
        # Set by the fixture: how a change of PATH reaches `os.environ` for the test.
        self._set_path: Optional[Any] = None
        self.dir = self._root / "handshake"
        self.bin_dir = self._root / "bin"
        self.dir.mkdir()
        self.bin_dir.mkdir()
        (self.dir / "calls.jsonl").touch()
        # The log as the helper last read it: which file it is (held open where that keeps its
        # number from going to a new file) and its bytes. Each later read finds the same file,
        # beginning with the same bytes, and keeps what it found for the next check.
        self._log_held: Optional[Any] = None
        self._log_identity, self._log_seen = self._hold_log()
        self._log_changes: List[str] = []
        self._log_damage: List[str] = []
        self._refused: List[Any] = []
        self._cleared: List[Any] = []
        vop = self.bin_dir / _VOP_NAME
        if os.name == "nt":
            # Links need a privilege there; a copy answers the same.
            shutil.copyfile(self.program, vop)
        else:
            vop.symlink_to(self.program)
        # A client that starts `vop` with an environment of its own still finds the directory.
        (self.bin_dir / "stub-vop.dir").write_text(f"{self.dir}\n", encoding="utf-8")
        path = os.environ.get("PATH")
        self.env = dict(os.environ, STUB_VOP_DIR=str(self.dir),
                        PATH=str(self.bin_dir) + (os.pathsep + path if path else ""))

    def __enter__(self) -> "StubVop":
        return self

    def __exit__(self, exc_type: Optional[type], *exc_info: object) -> None:
        failures: List[StubVopError] = []
        left: List[str] = []
        try:
            if exc_type is None:
                try:
                    self.check_refusals()
                except StubVopError as error:
                    failures.append(error)
                if self._judge_end:
                    try:
                        self.check_answers_used()
                    except StubVopError as error:
                        failures.append(error)
            left = self._end_runs()
        finally:
            self.close()
        if exc_type is None and self._judge_end and left and not self._left_running_allowed:
            failures.append(RunsLeftRunningError(
                f"vop was left running: {len(left)} run{'s' if len(left) > 1 else ''} that the "
                f"test started {'were' if len(left) > 1 else 'was'} still alive at its end, "
                f"ended now: {', '.join(left)}; a test that means to leave runs of vop alive "
                "calls allow_left_running()"))
        if failures:
            first = failures[0]
            raise type(first)("\n".join(str(failure) for failure in failures))

    def arm(self) -> None:
        """Arms the event handshake: the next `poll` prints the event."""
        (self.dir / "emit-event").touch()

    def fired(self) -> bool:
        """Whether a `poll` has printed the event since the last arming."""
        return (self.dir / "event-emitted").exists()

    def rearm(self) -> None:
        """Lets an armed handshake fire once more."""
        (self.dir / "event-emitted").unlink(missing_ok=True)

    def calls(self) -> List[Dict[str, Any]]:
        """The call log's objects, in the order the runs wrote them: `args`; `fault` and
        `answer` on a run answered from a fault file; `refused` on a refused run; `stdin` (or
        `stdin_base64`), `stdin_bytes` and `stdin_truncated` on `send` runs.

        A line that is not a JSON object is left out with a CallLogWarning naming the file and
        the line's number (and the check after the test fails it).
        """
        return self._read_calls(warn=True)

    def _read_calls(self, warn: bool) -> List[Dict[str, Any]]:
        log = self.dir / "calls.jsonl"
        data = self._scan_log()
        calls = []
        for number, line in enumerate(data.split(b"\n"), start=1):
            if not line:
                continue
            call = _call(line)
            if call is None:
                if warn:
                    warnings.warn(
                        CallLogWarning(f"{log}:{number}: not a call-log object, skipped"),
                        stacklevel=3)
                continue
            calls.append(call)
        return calls

    def assert_called(self, *words: Any, times: Optional[int] = None, **members: Any) -> None:
        """Fails unless a run of `vop` matches; with `times`, unless exactly that many do.

        A run matches when its words are `words`, one for one, and each member named has that
        value (`stdin="payload\\n"`, `refused=True`, `answer=2`; None: the run has no such
        member). Without words, any words match. A word or a value is a str compared exactly,
        a compiled pattern that must match all of it, or anything that compares equal to it
        (`unittest.mock.ANY`). Only the members named are compared, so members that a later
        version adds to the log change nothing.
        """
        if times is not None:
            _whole_number("times", times, 0, _MAX_COUNT)
        calls = self._read_calls(warn=True)
        hits = [_matches(call, words, members) for call in calls]
        matched = sum(hits)
        if (matched == 0) if times is None else (matched != times):
            want = "to be run" if times else "not to be run"
            if times is None:
                want += f" {_describe(words, members)} at least once"
            elif times:
                want += f" {_describe(words, members)} {times} time{'s' if times != 1 else ''}"
            else:
                want += f" {_describe(words, members)}"
            raise AssertionError(f"vop was {want}, and was {matched} time"
                                 f"{'s' if matched != 1 else ''}; {_listing(calls, hits)}")

    def assert_not_called(self, *words: Any, **members: Any) -> None:
        """Fails if a run of `vop` matches (as for `assert_called`); without words or members,
        if `vop` ran at all."""
        self.assert_called(*words, times=0, **members)

    def assert_calls(self, *expected: Union[Sequence[Any], Mapping[str, Any]]) -> None:
        """Fails unless the runs of `vop` are exactly these, in this order: each a list of
        words (as for `assert_called`), or a dict of the members to compare, `args` among
        them if the words count."""
        calls = self._read_calls(warn=True)
        wanted = [dict(want) if isinstance(want, Mapping) else {"args": list(want)}
                  for want in expected]
        if len(calls) == len(wanted) and all(
                _matches(call, (), want) for call, want in zip(calls, wanted)):
            return
        lines = [f"vop was to be run {len(wanted)} time{'s' if len(wanted) != 1 else ''}, "
                 f"and was {len(calls)} time{'s' if len(calls) != 1 else ''}:"]
        for number in range(max(len(calls), len(wanted))):
            want = _describe((), wanted[number]) if number < len(wanted) else "(none)"
            got = json.dumps(calls[number], ensure_ascii=False) if number < len(calls) else "(none)"
            mark = "  " if number < min(len(calls), len(wanted)) and \
                _matches(calls[number], (), wanted[number]) else "> "
            lines.append(f"{mark}{number + 1}: wanted {want}\n     got    {got}")
        raise AssertionError("\n".join(lines))

    def fault(self, command: str, *answers: Union[Answer, Case], status: Optional[int] = None,
              stdout: Union[Text, Sequence[Text]] = (), stderr: Union[Text, Sequence[Text]] = (),
              delay_ms: Optional[int] = None, reply: bool = False,
              signal: Union[str, _signal.Signals, None] = None, hang: bool = False,
              on_term: Union[str, OnTerm, None] = None, once: bool = False,
              when: Optional[Mapping[int, Text]] = None,
              when_glob: Optional[Mapping[int, Text]] = None, words: Optional[int] = None,
              input_contains: Optional[Text] = None, may_go_unused: bool = False) -> Path:
        """Makes `command` answer otherwise: writes `fault-<command>` in the handshake directory.

        The runs it applies to get the `answers` in turn, and every run after the last one gets
        the last one again; with `once`, the last answer goes to one run only, and later runs
        answer as if there had been none (the file stays). With `when` (word number, 1 for the
        first word after the program's name, to text), `when_glob` (word number to a pattern:
        `*` any run of characters, `?` one character), `words` (how many words) or
        `input_contains` (a text in `send`'s input), it applies only to runs that meet them
        all; other runs answer as usual. Several `Case`s in place of answers each have their
        own conditions and answers, and a run gets the first case that it meets.

        Without answers, the simple form is one answer: wait `delay_ms` milliseconds, print the
        `stdout` lines and then the `stderr` lines, then with `reply` do what the command does
        without a fault; then end killed by `signal`, or hang if `hang`, else exit with `status`
        (default 1, or 0 with `reply`); `on_term` as for `Answer`.

        At the test's end, answers that no run got fail it, unless `may_go_unused`.

        Raises ValueError at once for an unknown command, a value out of range or a text
        holding a line break, and writes nothing then. Gives the fault file's path.
        """
        _check_command(command)
        out, err = _texts(stdout), _texts(stderr)
        if answers and (status is not None or delay_ms is not None or hang or out or err
                        or reply or signal is not None or on_term is not None):
            raise ValueError("give a fault either answers or status, stdout, stderr, delay_ms, "
                             "reply, signal, hang and on_term, not both")
        cases = [answer for answer in answers if isinstance(answer, Case)]
        for answer in answers:
            if not isinstance(answer, (Answer, Case)):
                raise ValueError(f"a fault's answers are Answer objects, not {answer!r}")
        if cases and (len(cases) != len(answers) or once or when or when_glob or
                      words is not None or input_contains is not None):
            raise ValueError("give a fault either Case objects alone, or answers with once, "
                             "when, when_glob, words and input_contains, not both")
        if not answers:
            if delay_ms is not None:
                _whole_number("delay_ms", delay_ms, 0, _MAX_DELAY_MS)
            lines: List[Line] = [] if delay_ms is None else [Delay(delay_ms)]
            lines += [Stdout(text) for text in out]
            lines += [Stderr(text) for text in err]
            if status is None and not (reply or signal is not None):
                status = 1
            answers = (Answer(*lines, status=status, reply=reply, signal=signal, hang=hang,
                              on_term=on_term),)
        if not cases:
            cases = [Case(*answers, when=when, when_glob=when_glob, words=words,  # type: ignore
                          input_contains=input_contains, once=once)]
        for number, case in enumerate(cases[:-1], start=1):
            if not case._conditional():
                raise ValueError(f"case {number} has no condition: no run would reach the "
                                 "cases after it")
        if command != "send" and any(case.input_contains is not None for case in cases):
            raise ValueError(f"input_contains is for send, whose input vop reads, not {command}")
        content: List[bytes] = []
        for index, case in enumerate(cases):
            if index:
                content.append(_line("case"))
            content += case._file_lines()
        target = self.dir / f"fault-{command}"
        # The fault it replaces is judged as it stood.
        if command in self._faults:
            self._unused += self._judge_fault(command, forget=True)
        # A program running at this moment sees the old file or the new one, never half of one.
        handle, temporary = tempfile.mkstemp(prefix=f".{target.name}.", dir=self.dir)
        try:
            with os.fdopen(handle, "wb") as file:
                file.write(b"".join(content))
            os.replace(temporary, target)
        except BaseException:
            Path(temporary).unlink(missing_ok=True)
            raise
        self._faults[command] = (tuple(cases), bool(may_go_unused), len(self._scan_log()))
        return target

    def clear_fault(self, command: str) -> None:
        """Removes `command`'s fault file, if there is one. Its answers are judged as they
        stood then."""
        _check_command(command)
        if command in self._faults:
            self._unused += self._judge_fault(command, forget=True)
        (self.dir / f"fault-{command}").unlink(missing_ok=True)

    def expect_refusals(self) -> None:
        """Says that the test means `vop` to refuse runs: refused runs do not fail it."""
        self._refusals_expected = True

    def allow_cleared_environment(self) -> None:
        """Says that the software under test may start `vop` with an environment that holds no
        `STUB_VOP_DIR`: such runs (`"env_cleared": true` in the log) do not fail the test."""
        self._cleared_allowed = True

    def allow_left_running(self) -> None:
        """Says that the software under test may leave runs of `vop` alive at the test's end:
        they are ended all the same, without failing the test."""
        self._left_running_allowed = True

    def check_answers_used(self) -> None:
        """Raises UnusedAnswersError naming each command whose fault has answers that no run
        got, and how many, unless the fault was written with `may_go_unused=True`. A fault that
        a later `fault()` or `clear_fault()` replaced is judged as it stood then. The fixture
        checks at the test's end, when the test itself has passed."""
        found, self._unused = self._unused, []
        for command in list(self._faults):
            found += self._judge_fault(command, forget=False)
        if found:
            raise UnusedAnswersError(
                "; ".join(found) + ": the software under test did not make the runs that the "
                "test scripted; a test whose client may leave answers unused passes "
                "may_go_unused=True to fault()")

    def _judge_fault(self, command: str, forget: bool) -> List[str]:
        """What the runs logged since `command`'s fault was written left of its answers."""
        cases, may_go_unused, start = (self._faults.pop(command) if forget
                                       else self._faults[command])
        if may_go_unused:
            return []
        data = self._scan_log()
        reached = [0] * len(cases)
        for line in data[start:].split(b"\n"):
            call = _call(line) if line else None
            if call is None or call.get("fault") != f"fault-{command}":
                continue
            answer = call.get("answer")
            if not isinstance(answer, int) or isinstance(answer, bool):
                continue
            # The log does not say which case answered: the first whose conditions hold, and
            # where the kept input cannot tell, each case that it may have been.
            for index, case in enumerate(cases):
                holds = case._holds(call) if len(cases) > 1 else True
                if holds is not False:
                    reached[index] = max(reached[index], answer)
                if holds:
                    break
        found = []
        for index, case in enumerate(cases):
            unused = case._turns() - min(reached[index], case._turns())
            if unused:
                where = f"case {index + 1} of " if len(cases) > 1 else ""
                found.append(
                    f"{where}the fault for {command} left {unused} of its {case._turns()} "
                    f"answer{'s' if case._turns() > 1 else ''} unused (" +
                    (f"runs got as far as answer {reached[index]})" if reached[index]
                     else "no run got one)"))
        return found

    def check_refusals(self) -> None:
        """Raises RefusedCallsError naming the refused runs that the call log gained since the
        last check, unless the test expects refusals: runs whose words match no command, and
        runs of a command whose fault file is wrong. The fixture checks after every test, and
        so does leaving the `with` block.

        Raises CallLogChangedError, a RefusedCallsError, whether refusals are expected or not,
        when the log is no longer what the runs wrote: removed, replaced by another file, cut
        back or rewritten (what this helper has read of it is no longer there), or holding a
        line that is cut or is not a call-log object. Each change is reported once.

        Raises ClearedEnvironmentError naming the runs whose environment held no
        `STUB_VOP_DIR` (they found the directory through `stub-vop.dir` beside `vop`), unless
        the test allows them (`allow_cleared_environment()`).
        """
        self._scan_log()
        changes, damage, refused = self._log_changes, self._log_damage, self._refused
        self._log_changes, self._log_damage, self._refused = [], [], []
        cleared, self._cleared = self._cleared, []
        if cleared and not self._cleared_allowed:
            listed = ", ".join(json.dumps(args, ensure_ascii=False) for args in cleared)
            cleared_runs = (
                f"vop ran {len(cleared)} time{'s' if len(cleared) > 1 else ''} with an "
                f"environment that held no STUB_VOP_DIR: {listed} (the software under test "
                "cleared it, and the run found the test's directory only through stub-vop.dir "
                "beside vop); a test whose client means to clear the environment calls "
                "allow_cleared_environment()")
        else:
            cleared_runs = ""
        refusals = ""
        if refused and not self._refusals_expected:
            listed = ", ".join(json.dumps(args, ensure_ascii=False) for args in refused)
            refusals = (
                f"vop refused {len(refused)} run{'s' if len(refused) > 1 else ''}: {listed} (the "
                "words match no command, or the command's fault file is wrong: the run's standard "
                "error says which); a test that means to make refused runs calls "
                "expect_refusals()")
        if damage:
            changes.append("is damaged (" + ", ".join(damage[:3]) + (
                f" and {len(damage) - 3} more" if len(damage) > 3 else "") + ")")
        if changes:
            log = self.dir / "calls.jsonl"
            raise CallLogChangedError(
                f"the call log {log} {', then '.join(changes)}: runs that vop refused may be "
                "hidden, leave calls.jsonl to vop" + (f"; and {refusals}" if refusals else "")
                + (f"; and {cleared_runs}" if cleared_runs else ""))
        if refusals:
            raise RefusedCallsError(refusals + (f"; and {cleared_runs}" if cleared_runs else ""))
        if cleared_runs:
            raise ClearedEnvironmentError(cleared_runs)

    def _scan_log(self) -> bytes:
        """Reads the call log, notes how it differs from what was read before and the refused
        runs it gained, and gives its bytes."""
        identity, data = self._read_log()
        seen = self._log_seen
        changed = None
        if identity is None:
            if self._log_identity is not None:
                changed = "was removed (or is no longer a regular file)"
        elif identity != self._log_identity:
            changed = "was replaced by another file"
        elif len(data) < len(seen):
            changed = f"was cut back to {len(data)} bytes from {len(seen)}"
        elif not data.startswith(seen):
            changed = f"was rewritten: its first {len(seen)} bytes are not those read before"
        if changed is not None:
            self._log_changes.append(changed)
            # From here on, the file as it is now is the one to follow.
            identity, data = self._hold_log()
            seen = b""
        elif identity is not None:
            pieces = data.split(b"\n")
            offset = 0
            for number, line in enumerate(pieces, start=1):
                start, offset = offset, offset + len(line) + 1
                if start < len(seen):
                    continue  # read before, or the cut line noted before
                if number == len(pieces):
                    if line:
                        self._log_damage.append(f"line {number} is cut, with no line feed")
                    break
                call = _call(line)
                if call is None:
                    self._log_damage.append(f"line {number} is not a call-log object")
                else:
                    if call.get("refused") is True:
                        self._refused.append(call.get("args"))
                    if call.get("env_cleared") is True:
                        self._cleared.append(call.get("args"))
        self._log_identity, self._log_seen = identity, data
        return data

    def _hold_log(self) -> Tuple[Optional[Tuple[int, int]], bytes]:
        """Starts following the log at its name as it is now. Outside Windows the file is
        held open, so that its number cannot go to a file put in its place; Windows numbers
        files for good, and a file held open there could not be removed."""
        if self._log_held is not None:
            self._log_held.close()
            self._log_held = None
        identity, data = self._read_log()
        if identity is not None and os.name != "nt":
            try:
                held = open(self.dir / "calls.jsonl", "rb")
            except OSError:
                return None, b""
            info = os.fstat(held.fileno())
            if (info.st_dev, info.st_ino) != identity:
                held.close()
                return self._hold_log()  # replaced in between: follow the new one
            self._log_held = held
        return identity, data

    def _read_log(self) -> Tuple[Optional[Tuple[int, int]], bytes]:
        """The call log's identity (its device and file number, or None where it is gone or is
        not a regular file) and its bytes, read between two runs' appends."""
        log = self.dir / "calls.jsonl"
        for _ in range(20):
            try:
                if not stat.S_ISREG(os.lstat(log).st_mode):
                    return None, b""
                with open(log, "rb") as file:
                    info = os.fstat(file.fileno())
                    if fcntl is not None:
                        # Runs append under an exclusive lock on the file, held only while they
                        # write; a stopped run must not stop the test, so the wait is bounded.
                        for _ in range(500):
                            try:
                                fcntl.flock(file.fileno(), fcntl.LOCK_SH | fcntl.LOCK_NB)
                                break
                            except BlockingIOError:
                                time.sleep(0.01)
                    data = file.read()
            except (FileNotFoundError, NotADirectoryError):
                return None, b""
            # Without the lock, a line being appended may show in part: read it again shortly.
            if fcntl is not None or not data or data.endswith(b"\n"):
                break
            time.sleep(0.05)
        return (info.st_dev, info.st_ino), data

    def make_missing(self) -> None:
        """Takes `vop` away for this test, as on a machine where it is not installed: `bin_dir`
        holds no `vop`, and PATH loses every other directory that holds a `vop`, in `env` and,
        under the fixture, in `os.environ`."""
        self._take_away()

    def make_not_executable(self) -> None:
        """Leaves a `vop` that cannot be started, for this test: `bin_dir` holds a file of
        that name that is no program (and, outside Windows, may not be executed), and PATH
        loses every other directory that holds a `vop`, as with `make_missing()`, so that no
        other one is tried after it."""
        self._take_away()
        vop = self.bin_dir / _VOP_NAME
        vop.write_bytes(b"not a program\n")
        vop.chmod(0o644)

    def _take_away(self) -> None:
        (self.bin_dir / _VOP_NAME).unlink(missing_ok=True)
        names = [_VOP_NAME]
        if os.name == "nt":
            names += ["vop" + ext for ext in os.environ.get("PATHEXT", ".COM;.EXE;.BAT;.CMD")
                      .split(os.pathsep) if ext]
        kept = [entry for entry in self.env.get("PATH", "").split(os.pathsep)
                if entry == str(self.bin_dir)
                or not any(os.path.lexists(os.path.join(entry or ".", name)) for name in names)]
        self.env["PATH"] = os.pathsep.join(kept)
        if self._set_path is not None:
            self._set_path(self.env["PATH"])

    def run(self, *words: str, input: Optional[str] = None,
            timeout: Optional[float] = 60) -> subprocess.CompletedProcess[str]:
        """Runs `vop` with `words` and waits for it; standard input is `input`, or empty."""
        return subprocess.run([str(self.bin_dir / _VOP_NAME), *words], env=self.env,
                              input=input, stdin=None if input is not None else subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def start(self, *words: str, **popen_args: Any) -> subprocess.Popen[Any]:
        """Starts `vop` with `words` (standard input empty unless given, standard output a
        pipe) and gives the process, which is ended when the test ends."""
        popen_args.setdefault("stdin", subprocess.DEVNULL)
        popen_args.setdefault("stdout", subprocess.PIPE)
        popen_args.setdefault("env", self.env)
        child = subprocess.Popen([str(self.bin_dir / _VOP_NAME), *words], **popen_args)
        self._started.append(child)
        return child

    def _end_runs(self) -> List[str]:
        """Ends every live run of this directory: those of `start()` as any process it started,
        the others by their run files, exactly. Gives the others, each as its words and how
        long it had lived."""
        # A child not yet waited for keeps its pid: no other run can have it.
        own = {child.pid for child in self._started if child.returncode is None}
        ended = []
        runs = self.dir / ".stub-vop"
        for path in sorted(runs.glob("run-*")) if runs.is_dir() else []:
            match = _RUN_NAME.fullmatch(path.name)
            if match is None or int(match[1]) in own:
                continue
            try:
                born = os.stat(path).st_mtime  # the run wrote it as it began to wait
            except OSError:
                continue  # gone: the run has ended
            try:
                with open(path, "rb") as file:
                    words = json.loads(file.read()).get("args")
            except (OSError, ValueError, AttributeError):
                words = None  # on Windows the run holds its file shut to Python's open()
            if _end_run(path, int(match[1])):
                shown = json.dumps(words, ensure_ascii=False) if isinstance(words, list) \
                    else f"pid {match[1]}"
                ended.append(f"{shown} (alive {max(0.0, time.time() - born):.1f} s)")
        return ended

    def close(self) -> None:
        """Ends every live run of `vop` of this directory, those that `start()` left running
        and those the software under test left, and removes both directories."""
        self._end_runs()
        for child in self._started:
            if child.poll() is None:
                child.kill()
            child.wait()
            for stream in (child.stdin, child.stdout, child.stderr):
                if stream is not None:
                    stream.close()
        self._started.clear()
        if self._log_held is not None:
            self._log_held.close()
            self._log_held = None
        if self._root.exists():
            shutil.rmtree(self._root)
