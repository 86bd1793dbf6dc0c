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
"""

from __future__ import annotations

import importlib.metadata
import json
import os
import shutil
import signal as _signal
import subprocess
import tempfile
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

__all__ = ["COMMANDS", "FAULT_KEYS", "SIGNALS", "Answer", "CallLogWarning", "Delay",
           "RefusedCallsError", "Stderr", "Stdout", "StubVop", "program"]

#: The commands a fault file can be written for, as `fault-<command>` names them.
COMMANDS = ("bind", "seed", "listen", "poll", "list", "send", "follow", "digest", "after")
#: The keys of a fault file's lines.
FAULT_KEYS = ("status", "stdout", "stderr", "delay", "hang", "once", "then", "times", "reply", "signal", "when", "on-term")
#: The signals an answer can end with, by the names the fault file gives them.
SIGNALS = ("HUP", "INT", "QUIT", "ILL", "ABRT", "BUS", "FPE", "KILL", "USR1", "SEGV", "USR2", "PIPE", "ALRM", "TERM")

_PROGRAM_NAME = "stub-vop.exe" if os.name == "nt" else "stub-vop"
_VOP_NAME = "vop.exe" if os.name == "nt" else "vop"
_MAX_DELAY_MS = 86_400_000
_MAX_COUNT = 1_000_000

Text = Union[str, bytes]


class CallLogWarning(UserWarning):
    """A line of the call log that is not a call-log object; it is left out of `calls()`."""


class RefusedCallsError(AssertionError):
    """`vop` refused runs that the test did not say it expects (`StubVop.expect_refusals()`)."""


def program() -> Path:
    """The native program's absolute path.

    `$STUB_VOP` when it is set (a build of your own), else the program installed with this
    package, else `stub-vop` on PATH. Raises FileNotFoundError naming all three when none is
    there.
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
        "no stub-vop program: install this package from the wheel of your platform, which holds"
        " it (pip install stub-vop), set STUB_VOP to the path of a build, or put stub-vop on PATH")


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
class Delay:
    """A wait of `ms` milliseconds (0 to 86400000) at its place among an answer's lines."""

    ms: int

    def __post_init__(self) -> None:
        _whole_number("Delay ms", self.ms, 0, _MAX_DELAY_MS)


Line = Union[Stdout, Stderr, Delay]


@dataclass(frozen=True, init=False)
class Answer:
    """How one run of a faulted command answers.

    The run writes `lines` (`Stdout`, `Stderr` and `Delay`) in the order given; then, with
    `reply`, it does what the command does without a fault (its reply, the follow stream,
    `listen`'s ready line and idling, `poll`'s handshake); then it ends: killed by `signal` (a
    name of SIGNALS, with or without "SIG", or a `signal.Signals`), or staying alive until
    killed with `hang`, or else exiting with `status` (1 by default, 0 with `reply`). The answer
    serves `times` runs in a row. Raises ValueError at once for a value out of range, an unknown
    signal, `signal` with `hang`, or an answer that does nothing at all.
    """

    lines: Tuple[Line, ...]
    status: Optional[int]
    reply: bool
    signal: Optional[str]
    hang: bool
    times: int

    def __init__(self, *lines: Line, status: Optional[int] = None, reply: bool = False,
                 signal: Union[str, _signal.Signals, None] = None, hang: bool = False,
                 times: int = 1) -> None:
        for line in lines:
            if not isinstance(line, (Stdout, Stderr, Delay)):
                raise ValueError(f"an answer's lines are Stdout, Stderr or Delay, not {line!r}")
        if status is not None:
            _whole_number("status", status, 0, 255)
        name = None if signal is None else _signal_name(signal)
        if name is not None and hang:
            raise ValueError("an answer ends either with a signal or by hanging, not both")
        _whole_number("times", times, 1, _MAX_COUNT)
        if not (lines or status is not None or reply or name or hang):
            raise ValueError("an empty answer: give it lines, a status, reply, a signal or hang")
        for field, value in (("lines", tuple(lines)), ("status", status), ("reply", bool(reply)),
                             ("signal", name), ("hang", bool(hang)), ("times", times)):
            object.__setattr__(self, field, value)

    def _file_lines(self) -> List[bytes]:
        content = [] if self.times == 1 else [_line("times", self.times)]
        if self.status is not None:
            content.append(_line("status", self.status))
        for line in self.lines:
            if isinstance(line, Delay):
                content.append(_line("delay", line.ms))
            else:
                key = "stdout" if isinstance(line, Stdout) else "stderr"
                content.append(_line(key, _text(key, line.text)))
        if self.reply:
            content.append(_line("reply"))
        if self.signal is not None:
            content.append(_line("signal", self.signal.encode()))
        if self.hang:
            content.append(_line("hang"))
        return content


class StubVop:
    """One test's `vop`: a private directory holding it, a fresh handshake directory with the
    call log on, and the helpers around both.

    Attributes:
        dir: the handshake directory (`STUB_VOP_DIR`), holding an empty `calls.jsonl`.
        bin_dir: a directory holding only `vop`, the program under that name.
        program: the native program's absolute path.
        env: a copy of the environment with `bin_dir` first on PATH and `STUB_VOP_DIR` set.

    `close()` (or leaving the `with` block) ends every process started with `start()` that is
    still running and removes both directories. Leaving the `with` block without an exception
    first checks that `vop` refused no run (`check_refusals()`).
    """

    def __init__(self, program_path: Union[str, os.PathLike[str], None] = None) -> None:
        self.program = Path(os.path.abspath(program_path)) if program_path else program()
        self._root = Path(tempfile.mkdtemp(prefix="stub-vop-"))
        self._started: List[subprocess.Popen[Any]] = []
        self._refusals_expected = False
        self._refusals_reported = 0
        self.dir = self._root / "handshake"
        self.bin_dir = self._root / "bin"
        self.dir.mkdir()
        self.bin_dir.mkdir()
        (self.dir / "calls.jsonl").touch()
        vop = self.bin_dir / _VOP_NAME
        if os.name == "nt":
            # Links need a privilege there; a copy answers the same.
            shutil.copyfile(self.program, vop)
        else:
            vop.symlink_to(self.program)
        path = os.environ.get("PATH")
        self.env = dict(os.environ, STUB_VOP_DIR=str(self.dir),
                        PATH=str(self.bin_dir) + (os.pathsep + path if path else ""))

    def __enter__(self) -> "StubVop":
        return self

    def __exit__(self, exc_type: Optional[type], *exc_info: object) -> None:
        try:
            if exc_type is None:
                self.check_refusals()
        finally:
            self.close()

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
        the line's number.
        """
        return self._read_calls(warn=True)

    def _read_calls(self, warn: bool) -> List[Dict[str, Any]]:
        log = self.dir / "calls.jsonl"
        try:
            data = log.read_bytes()
        except FileNotFoundError:
            return []
        calls = []
        for number, line in enumerate(data.split(b"\n"), start=1):
            if not line:
                continue
            try:
                call = json.loads(line)
            except ValueError:
                call = None
            if not isinstance(call, dict):
                if warn:
                    warnings.warn(
                        CallLogWarning(f"{log}:{number}: not a call-log object, skipped"),
                        stacklevel=3)
                continue
            calls.append(call)
        return calls

    def fault(self, command: str, *answers: Answer, status: Optional[int] = None,
              stdout: Union[Text, Sequence[Text]] = (), stderr: Union[Text, Sequence[Text]] = (),
              delay_ms: Optional[int] = None, hang: bool = False, once: bool = False,
              when: Optional[Mapping[int, Text]] = None) -> Path:
        """Makes `command` answer otherwise: writes `fault-<command>` in the handshake directory.

        The runs it applies to get the `answers` in turn, and every run after the last one gets
        the last one again; with `once`, the last answer goes to one run only, and later runs
        answer as if there had been none (the file stays). With `when` (word number, 1 for the
        first word after the program's name, to text), it applies only to runs whose words are
        those; other runs answer as usual.

        Without answers, the simple form is one answer: wait `delay_ms` milliseconds, print the
        `stdout` lines and then the `stderr` lines, hang if `hang`, else exit with `status`
        (default 1).

        Raises ValueError at once for an unknown command, a value out of range or a text
        holding a line break, and writes nothing then. Gives the fault file's path.
        """
        _check_command(command)
        out, err = _texts(stdout), _texts(stderr)
        if answers and (status is not None or delay_ms is not None or hang or out or err):
            raise ValueError("give a fault either answers or status, stdout, stderr, delay_ms "
                             "and hang, not both")
        for answer in answers:
            if not isinstance(answer, Answer):
                raise ValueError(f"a fault's answers are Answer objects, not {answer!r}")
        if not answers:
            if delay_ms is not None:
                _whole_number("delay_ms", delay_ms, 0, _MAX_DELAY_MS)
            lines: List[Line] = [] if delay_ms is None else [Delay(delay_ms)]
            lines += [Stdout(text) for text in out]
            lines += [Stderr(text) for text in err]
            answers = (Answer(*lines, status=1 if status is None else status, hang=hang),)
        matches = {_whole_number("a when word number", number, 1, _MAX_COUNT): _text("when", text)
                   for number, text in (when or {}).items()}
        content = [_line("when", str(number).encode() + b" " + text)
                   for number, text in sorted(matches.items())]
        for index, answer in enumerate(answers):
            if index:
                content.append(_line("then"))
            content += answer._file_lines()
        if once:
            content.append(_line("once"))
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
        return target

    def clear_fault(self, command: str) -> None:
        """Removes `command`'s fault file, if there is one."""
        _check_command(command)
        (self.dir / f"fault-{command}").unlink(missing_ok=True)

    def expect_refusals(self) -> None:
        """Says that the test means `vop` to refuse runs: refused runs do not fail it."""
        self._refusals_expected = True

    def check_refusals(self) -> None:
        """Raises RefusedCallsError naming the refused runs in the call log since the last
        check, unless the test expects refusals: runs whose words match no command, and runs of
        a command whose fault file is wrong. The fixture checks after every test, and so does
        leaving the `with` block."""
        refused = [call.get("args") for call in self._read_calls(warn=False)
                   if call.get("refused") is True]
        new, self._refusals_reported = refused[self._refusals_reported:], len(refused)
        if new and not self._refusals_expected:
            listed = ", ".join(json.dumps(args, ensure_ascii=False) for args in new)
            raise RefusedCallsError(
                f"vop refused {len(new)} run{'s' if len(new) > 1 else ''}: {listed} (the words "
                "match no command, or the command's fault file is wrong: the run's standard "
                "error says which); a test that means to make refused runs calls "
                "expect_refusals()")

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
        """Ends the processes `start()` left running and removes both directories."""
        for child in self._started:
            if child.poll() is None:
                child.kill()
            child.wait()
            for stream in (child.stdin, child.stdout, child.stderr):
                if stream is not None:
                    stream.close()
        self._started.clear()
        if self._root.exists():
            shutil.rmtree(self._root)
