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

What the test's runs did wrong is judged by the companion `stub-vop-check`, shipped beside the
program, with the program's own code: each fault file as it is written, and the whole directory
at the test's end.
"""

from __future__ import annotations

import base64
import importlib.metadata
import json
import os
import re
import shutil
import signal as _signal
import subprocess
import sys
import tempfile
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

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
_COMPANION_NAME = "stub-vop-check.exe" if os.name == "nt" else "stub-vop-check"
_VOP_NAME = "vop.exe" if os.name == "nt" else "vop"
#: How long a run of the test's directory may wait, unless the test says otherwise.
_WAIT_LIMIT_MS = 600_000
#: How long the companion may take over one verdict before it is ended and the test fails.
_COMPANION_TIMEOUT_S = 300

Text = Union[str, bytes]


class CallLogWarning(UserWarning):
    """A line of the call log that is not a call-log object; it is left out of `calls()`."""


class StubVopError(AssertionError):
    """What the companion found wrong with the test's runs of `vop`: one line per finding,
    `<kind>: <message>`, and the findings themselves, as the companion's document has them, in
    `findings` (each a dict with `kind`, `message` and the members of its kind). The class is
    that of the first finding's kind."""

    def __init__(self, message: str, findings: Sequence[Mapping[str, Any]] = ()) -> None:
        super().__init__(message)
        self.findings: List[Dict[str, Any]] = [dict(finding) for finding in findings]


class RefusedCallsError(StubVopError):
    """`vop` refused runs that the test did not say it expects (`StubVop.expect_refusals()`):
    kind `refused`."""


class CallLogChangedError(RefusedCallsError):
    """The call log was removed, replaced, cut back or rewritten, or holds a line that is cut or
    does not parse, so that refused runs may be missing from it: kinds `log_changed` and
    `log_damaged`."""


class ClearedEnvironmentError(StubVopError):
    """Runs of `vop` whose environment held no STUB_VOP_DIR, which found the handshake
    directory through `stub-vop.dir` beside `vop` (`StubVop.allow_cleared_environment()`):
    kind `env_cleared`."""


class UnusedAnswersError(StubVopError):
    """A fault's answers that no run got, at the test's end (`fault(..., may_go_unused=True)`):
    kind `unused`."""


class RunsLeftRunningError(StubVopError):
    """Runs of `vop` that the test started and left alive, ended at its end
    (`StubVop.allow_left_running()`), kind `alive`; and live runs that cannot be reached
    exactly (another pid namespace, a lock that cannot be read), which are never signalled,
    kind `unreachable`."""


_ERRORS = {"refused": RefusedCallsError, "log_changed": CallLogChangedError,
           "log_damaged": CallLogChangedError, "env_cleared": ClearedEnvironmentError,
           "unused": UnusedAnswersError, "alive": RunsLeftRunningError,
           "unreachable": RunsLeftRunningError}
# The kinds that fail the test itself, after its call, rather than its end.
_RUN_KINDS = ("refused", "log_changed", "log_damaged", "env_cleared")


def _failure(findings: Sequence[Mapping[str, Any]]) -> StubVopError:
    """The error for the findings that fail a test: the class of the first one's kind, a line
    for each."""
    kind = _ERRORS.get(findings[0]["kind"], StubVopError)
    return kind("\n".join(f"{finding['kind']}: {finding['message']}" for finding in findings),
                findings)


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


class _CompanionMissing(FileNotFoundError):
    """The program is there, but not the companion that judges its runs, or not one that can
    be run: a test cannot be judged, so it fails, whatever STUB_VOP_MISSING says."""


def _companion(program_path: Path) -> Path:
    """The companion shipped beside the program: beside the path given, or beside the file it
    leads to (a link of one's own to a build)."""
    unusable = None
    for place in (program_path, Path(os.path.realpath(program_path))):
        companion = place.parent / _COMPANION_NAME
        if companion.is_file():
            if os.name == "nt" or os.access(companion, os.X_OK):
                return companion
            unusable = companion
    if unusable is not None:
        raise _CompanionMissing(
            f"{unusable} cannot be run: it may not be executed (the companion that judges a "
            "test's runs is shipped beside the program as a program)")
    raise _CompanionMissing(
        f"no {_COMPANION_NAME} beside {program_path}: the companion that judges a test's runs is "
        "built and shipped beside the program (a source tree builds it with: cmake --build "
        "--preset release --target stub-vop-check)")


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


def _word(what: str, text: Any) -> Text:
    """A text as given, once it is known to fit on one line."""
    _text(what, text)
    return text


def _texts(texts: Union[Text, Iterable[Text]]) -> List[Text]:
    # A lone string is one line: iterating it would give one line per character.
    return [texts] if isinstance(texts, (str, bytes)) else list(texts)


def _number(name: str, value: Any) -> int:
    """A whole number, as the file writes it; its range is the program's to judge."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"{name} must be a whole number, not {value!r}")
    return value


def _signal_name(value: Any) -> str:
    if isinstance(value, _signal.Signals):
        return value.name[3:]
    if not isinstance(value, str):
        raise ValueError(f"a signal is given by its name or as a signal.Signals, not {value!r}")
    return value[3:] if value.startswith("SIG") else value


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
        _number("Delay ms", self.ms)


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
        _number("OnTerm status", status)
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
    ValueError at once for a value of the wrong type or an answer given nothing at all; a value
    that the program refuses (out of range, an unknown signal, `signal` with `hang`) raises
    ValueError where `fault()` writes it, with the program's own message.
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
            _number("status", status)
        name = None if signal is None else _signal_name(signal)
        if on_term is not None and not isinstance(on_term, (str, OnTerm)):
            raise ValueError(f"on_term is \"ignore\" or an OnTerm, not {on_term!r}")
        if times is not None:
            _number("times", times)
        elif not (lines or status is not None or reply or name or hang or on_term):
            raise ValueError(
                "an empty answer: give it lines, a status, reply, a signal, hang or times")
        for field, value in (("lines", tuple(lines)), ("status", status), ("reply", bool(reply)),
                             ("signal", name), ("hang", bool(hang)),
                             ("times", 1 if times is None else times), ("on_term", on_term)):
            object.__setattr__(self, field, value)

    def _file_lines(self) -> List[bytes]:
        content = [] if self.times == 1 else [_line("times", self.times)]
        if self.status is not None:
            content.append(_line("status", self.status))
        if isinstance(self.on_term, str):
            content.append(_line("on-term", _text("on_term", self.on_term)))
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
            content.append(_line("signal", _text("signal", self.signal)))
        if self.hang:
            content.append(_line("hang"))
        # An answer of `times` alone still needs its line, whatever the count.
        return content or [_line("times", self.times)]


@dataclass(frozen=True, init=False)
class Case:
    """One case of a fault: the runs it applies to, and its own answers, counted apart from
    every other case's. A run is answered by the first case whose conditions all hold:

    - `when`: word number (1 is the first word after the program's name) to its exact text;
    - `when_glob`: word number to a pattern, `*` any run of characters, `?` one character;
    - `words`: the number of words, exactly;
    - `input_contains`: a text that `send`'s input holds somewhere (`send` only).

    `answers` are `Answer`s, as for `fault()`; none is one answer that exits with 1. With
    `once`, its last answer goes to one run only. A condition that no run can meet raises
    ValueError where `fault()` writes it, with the program's own message.
    """

    answers: Tuple[Answer, ...]
    when: Tuple[Tuple[int, Text], ...]
    when_glob: Tuple[Tuple[int, Text], ...]
    words: Optional[int]
    input_contains: Optional[bytes]
    once: bool

    def __init__(self, *answers: Answer, when: Optional[Mapping[int, Text]] = None,
                 when_glob: Optional[Mapping[int, Text]] = None, words: Optional[int] = None,
                 input_contains: Optional[Text] = None, once: bool = False) -> None:
        for answer in answers:
            if not isinstance(answer, Answer):
                raise ValueError(f"a case's answers are Answer objects, not {answer!r}")
        exact = tuple(sorted(((_number("a when word number", n), _word("when", t))
                              for n, t in (when or {}).items()), key=lambda pair: pair[0]))
        glob = tuple(sorted(((_number("a when_glob word number", n), _word("when_glob", t))
                             for n, t in (when_glob or {}).items()), key=lambda pair: pair[0]))
        if words is not None:
            _number("words", words)
        contains = None if input_contains is None else _text("input_contains", input_contains)
        for field, value in (("answers", tuple(answers) or (Answer(status=1),)), ("when", exact),
                             ("when_glob", glob), ("words", words),
                             ("input_contains", contains), ("once", bool(once))):
            object.__setattr__(self, field, value)

    def _file_lines(self) -> List[bytes]:
        content = [_line("when", str(n).encode() + b" " + _text("when", t)) for n, t in self.when]
        content += [_line("when-glob", str(n).encode() + b" " + _text("when_glob", t))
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


class StubVop:
    """One test's `vop`: a private directory holding it, a fresh handshake directory with the
    call log on, and the helpers around both.

    Attributes:
        dir: the handshake directory (`STUB_VOP_DIR`), holding an empty `calls.jsonl` and
            `wait-limit`.
        bin_dir: a directory holding `vop`, the program under that name, and `stub-vop.dir`,
            which names `dir` for runs whose environment has no `STUB_VOP_DIR`.
        program: the native program's absolute path.
        env: a copy of the environment with `bin_dir` first on PATH and `STUB_VOP_DIR` set.

    `wait_limit_ms` bounds how long a run of the directory may wait (`wait-limit`), so that
    none outlives the test even when its harness is killed: 600000 (10 minutes) by default,
    "none" for no bound.

    `close()` (or leaving the `with` block) ends every run of `vop` of this directory that is
    still alive, those started with `start()` and those the software under test started, and
    removes both directories. Leaving the `with` block without an exception first asks the
    companion, `stub-vop-check --end`, for its verdict on the directory, and raises a
    StubVopError for what it found: refused runs, runs with a cleared environment, a changed
    or damaged call log, answers left unused, runs left alive (ended now) and live runs it
    cannot reach, less what the test allows.
    """

    def __init__(self, program_path: Union[str, os.PathLike[str], None] = None, *,
                 wait_limit_ms: Union[int, str] = _WAIT_LIMIT_MS) -> None:
        self.program = Path(os.path.abspath(program_path)) if program_path else program()
        self._check = _companion(self.program)
        self._root = Path(tempfile.mkdtemp(prefix="stub-vop-"))
        self._started: List[subprocess.Popen[Any]] = []
        # The kinds of finding the test allows, for the companion's --allow.
        self._allowed: List[str] = []
        # Findings already raised by check_refusals(), so that the end does not raise them again.
        self._reported: set = set()
        # Set by the fixture when the test itself did not pass: its end then fails it only for
        # refused and cleared runs and a changed log, and keeps the rest in `_not_counted`.
        self._judge_end = True
        self._not_counted: List[Dict[str, Any]] = []
        # Set by the fixture: how a change of PATH reaches `os.environ` for the test.
        self._set_path: Optional[Any] = None
        # The companion's verdict with --end, once asked for.
        self._verdict: Optional[Tuple[int, Optional[Dict[str, Any]], str]] = None
        # Why the companion could not give a verdict (it could not be started, or took too
        # long): it is not asked again, and the test fails for it once.
        self._broken: Optional[str] = None
        self._broken_raised = False
        self.dir = self._root / "handshake"
        self.bin_dir = self._root / "bin"
        self.dir.mkdir()
        self.bin_dir.mkdir()
        (self.dir / "calls.jsonl").touch()
        # Made here rather than by the first run that waits, so that the test's own user can
        # remove what a run of another user (sudo, a container) leaves in it.
        (self.dir / ".stub-vop").mkdir()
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
        try:
            self.set_wait_limit(wait_limit_ms)
        except BaseException:
            self.close()
            raise

    def __enter__(self) -> "StubVop":
        return self

    def __exit__(self, exc_type: Optional[type], *exc_info: object) -> None:
        failure: Optional[StubVopError] = None
        try:
            status, document, output = self._end_runs()
            if exc_type is None:
                failure = self._judged(status, document, output,
                                       None if self._judge_end else _RUN_KINDS)
                if not self._judge_end and status == 1 and document is not None and \
                        isinstance(document.get("findings"), list):
                    self._not_counted = [
                        finding for finding in document["findings"]
                        if not finding.get("allowed") and finding["kind"] not in _RUN_KINDS
                        and _key(finding) not in self._reported]
        finally:
            self.close()
        if failure is not None:
            raise failure

    def _companion_says(self, *words: str) -> Tuple[int, Optional[Dict[str, Any]], str]:
        """Runs the companion: its status, its document (None where it wrote none) and what it
        wrote, for a failure to show. A companion that cannot be started, or gives no verdict
        in time, gives status -1 and the reason, now and for every later question."""
        if self._broken is None:
            try:
                done = subprocess.run([str(self._check), *words], stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=_COMPANION_TIMEOUT_S)
            except OSError as error:
                self._broken = f"{self._check} could not be started: {error}"
            except subprocess.TimeoutExpired:
                self._broken = f"{self._check} gave no verdict within {_COMPANION_TIMEOUT_S} s," \
                    " and was ended"
        if self._broken is not None:
            return -1, None, self._broken
        output = (done.stdout + done.stderr).decode("utf-8", "replace").strip()
        try:
            document = json.loads(done.stdout)
        except ValueError:
            document = None
        return done.returncode, document if isinstance(document, dict) else None, output

    def _judge(self, *options: str) -> Tuple[int, Optional[Dict[str, Any]], str]:
        words = list(options)
        for kind in self._allowed:
            words += ["--allow", kind]
        return self._companion_says(*words, str(self.dir))

    def _judged(self, status: int, document: Optional[Dict[str, Any]], output: str,
                kinds: Optional[Sequence[str]]) -> Optional[StubVopError]:
        """The error for a verdict, counting only findings of `kinds` (all where None) that
        were not raised before; None where it fails nothing."""
        if status == 0 and document is not None:
            return None
        if self._broken is not None:
            if self._broken_raised:
                return None  # the test has failed for it already
            self._broken_raised = True
        if status != 1 or document is None or not isinstance(document.get("findings"), list):
            reason = document.get("reason") if document is not None else None
            return StubVopError("stub-vop-check could not judge the test's directory: "
                                f"{reason or output or f'it ended with status {status}'}")
        found = [finding for finding in document["findings"]
                 if not finding.get("allowed") and (kinds is None or finding["kind"] in kinds)
                 and _key(finding) not in self._reported]
        return _failure(found) if found else None

    def _end_runs(self) -> Tuple[int, Optional[Dict[str, Any]], str]:
        """Asks the companion for its verdict with --end, which ends every live run of the
        directory that it can reach exactly, those of `start()` as the harness's own. Asked
        once; later calls give the same verdict."""
        if self._verdict is None:
            own: List[str] = []
            # A child not yet waited for keeps its pid: no other run can have it.
            for child in self._started:
                if child.returncode is None:
                    own += ["--own", str(child.pid)]
            self._verdict = self._judge("--end", *own)
        return self._verdict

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
        the line's number (and the companion fails the test for it).
        """
        return self._read_calls(warn=True)

    def _read_calls(self, warn: bool) -> List[Dict[str, Any]]:
        log = self.dir / "calls.jsonl"
        try:
            data = log.read_bytes()
        except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
            return []
        # A line without its line feed is one being appended, or one cut short: the companion
        # judges the latter.
        lines = data.split(b"\n")[:-1]
        calls = []
        for number, line in enumerate(lines, start=1):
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
        if times is not None and (_number("times", times) < 0):
            raise ValueError(f"times must be a whole number from 0, not {times!r}")
        calls = self._read_calls(warn=True)
        hits = [_matches(call, words, members) for call in calls]
        matched = sum(hits)
        if (matched == 0) if times is None else (matched != times):
            if times is None:
                want = f"to be run {_describe(words, members)} at least once"
            elif times:
                want = f"to be run {_describe(words, members)} {times} time" \
                    f"{'s' if times != 1 else ''}"
            else:
                want = f"not to be run {_describe(words, members)}"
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

        Raises ValueError at once for an unknown command, a value of the wrong type or a text
        holding a line break, and writes nothing then. The file written is shown to the
        companion, `stub-vop-check --fault`, which reads it as a run would: a file that runs
        would refuse (a number out of range, an unknown signal, a condition that no run can
        meet) is removed again and raises ValueError with the program's own message. Gives the
        fault file's path.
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
                _number("delay_ms", delay_ms)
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
        content: List[bytes] = []
        for index, case in enumerate(cases):
            if index:
                content.append(_line("case"))
            content += case._file_lines()
        target = self.dir / f"fault-{command}"
        # A program running at this moment sees the old file or the new one, never half of one.
        handle, temporary = tempfile.mkstemp(prefix=f".{target.name}.", dir=self.dir)
        try:
            with os.fdopen(handle, "wb") as file:
                file.write(b"".join(content))
            os.replace(temporary, target)
        except BaseException:
            Path(temporary).unlink(missing_ok=True)
            raise
        # Shown as written, so that it is judged even if a later one replaces it before any run.
        status_, document, output = self._companion_says(
            "--fault", str(target), *(["--may-go-unused"] if may_go_unused else []))
        if status_ == 0:
            return target
        wrong = [finding["message"] for finding in (document or {}).get("findings", [])
                 if finding.get("kind") == "wrong_fault"]
        if status_ == 1 and wrong:
            target.unlink(missing_ok=True)
            raise ValueError(wrong[0])
        reason = document.get("reason") if document is not None else None
        if self._broken is not None:
            self._broken_raised = True
        raise StubVopError("stub-vop-check could not judge the fault file: "
                           f"{reason or output or f'it ended with status {status_}'}")

    def clear_fault(self, command: str) -> None:
        """Removes `command`'s fault file, if there is one. Its answers are judged at the
        test's end as they stood then."""
        _check_command(command)
        (self.dir / f"fault-{command}").unlink(missing_ok=True)

    def set_wait_limit(self, ms: Union[int, str]) -> None:
        """Bounds how long a run of this directory may wait (its `listen`, follow stream,
        `hang`, delays, `send`'s input), from when it makes itself known: past `ms`
        milliseconds it ends itself with status 124 and says so on standard error. "none" takes
        the bound away. Runs already waiting keep the bound they read. Raises ValueError for a
        value that runs cannot read, with the companion's message."""
        limit = self.dir / "wait-limit"
        if ms == "none":
            limit.unlink(missing_ok=True)
            return
        if isinstance(ms, str):
            raise ValueError(f"wait_limit_ms is a whole number of milliseconds or \"none\", "
                             f"not {ms!r}")
        _number("wait_limit_ms", ms)
        temporary = self.dir / ".wait-limit.new"
        temporary.write_text(f"{ms}\n", encoding="utf-8")
        os.replace(temporary, limit)
        if ms == _WAIT_LIMIT_MS:
            return
        status, document, _ = self._judge()
        wrong = [finding["message"] for finding in (document or {}).get("findings", [])
                 if finding.get("kind") == "wrong_wait_limit"]
        if wrong:
            limit.unlink(missing_ok=True)
            raise ValueError(wrong[0])

    def expect_refusals(self) -> None:
        """Says that the test means `vop` to refuse runs: refused runs do not fail it."""
        self._allow("refused")

    def allow_cleared_environment(self) -> None:
        """Says that the software under test may start `vop` with an environment that holds no
        `STUB_VOP_DIR`: such runs (`"env_cleared": true` in the log) do not fail the test."""
        self._allow("env_cleared")

    def allow_left_running(self) -> None:
        """Says that the software under test may leave runs of `vop` alive at the test's end:
        they are ended all the same, without failing the test."""
        self._allow("alive")

    def _allow(self, kind: str) -> None:
        if kind not in self._allowed:
            self._allowed.append(kind)

    def check_answers_used(self) -> None:
        """Raises UnusedAnswersError naming each fault whose answers were not all used, per
        case and per version (a fault replaced or cleared is judged as the runs read it),
        unless it was written with `may_go_unused=True`. The end of the test checks it too."""
        if self._verdict is not None:
            return  # ended: the end of the test has judged it
        status, document, output = self._judge()
        failure = self._judged(status, document, output, ("unused",))
        if failure is not None:
            raise failure

    def check_refusals(self) -> None:
        """Raises RefusedCallsError naming the refused runs, unless the test expects refusals:
        runs whose words match no command, and runs of a command whose fault file is wrong;
        CallLogChangedError, a RefusedCallsError, whether refusals are expected or not, when
        the call log is no longer what the runs wrote (removed, replaced, cut back, rewritten,
        or holding a line that is cut or is not a call-log object); ClearedEnvironmentError
        naming the runs whose environment held no `STUB_VOP_DIR`, unless the test allows them.
        Each finding is raised once: the end of the test leaves out those raised here. The
        fixture checks after the test's own call."""
        if self._verdict is not None:
            return  # ended: the end of the test has judged it
        status, document, output = self._judge()
        failure = self._judged(status, document, output, _RUN_KINDS)
        if failure is not None:
            self._reported.update(_key(finding) for finding in failure.findings)
            raise failure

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

    def close(self) -> None:
        """Ends every live run of `vop` of this directory, those that `start()` left running
        and those the software under test left, and removes both directories. It raises
        nothing for what it could not end or remove: it warns (ResourceWarning) instead."""
        if not self._root.exists() and not self._started:
            return
        problems = []
        try:
            self._end_runs()
        except Exception as error:  # the rest still goes
            problems.append(f"the runs could not be ended: {error}")
        if self._broken is not None:
            problems.append(f"the runs could not be ended: {self._broken}")
        for child in self._started:
            if child.poll() is None:
                child.kill()
            child.wait()
            for stream in (child.stdin, child.stdout, child.stderr):
                if stream is not None:
                    stream.close()
        self._started.clear()
        left: List[str] = []
        if sys.version_info >= (3, 12):
            shutil.rmtree(self._root, onexc=lambda _, path, error: left.append(f"{path}: {error}"))
        else:
            shutil.rmtree(self._root, onerror=lambda _, path, error: left.append(
                f"{path}: {error[1]}"))
        if left:
            problems.append(f"{self._root} could not be removed whole: " + "; ".join(left[:3]))
        for problem in problems:
            warnings.warn(ResourceWarning(problem), stacklevel=2)


def _key(finding: Mapping[str, Any]) -> str:
    """What tells one finding from another from one verdict to the next."""
    return json.dumps({name: value for name, value in finding.items() if name != "age_ms"},
                      sort_keys=True)
