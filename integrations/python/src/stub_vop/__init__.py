"""The `stub-vop` program for Python test suites, and the helpers a test needs around it.

`program()` gives the native program's path. `StubVop` gives one test its own `vop` and its own
handshake directory; the pytest plugin of this package offers it as the `stub_vop` fixture, and
any other harness can use it as a context manager:

    with stub_vop.StubVop() as vop:
        vop.arm()
        subprocess.run(["vop", "api", "--adapter", "mobile", "poll", "inbox"], env=vop.env)
        assert vop.fired()
"""

from __future__ import annotations

import importlib.metadata
import json
import os
import shutil
import subprocess
import tempfile
import warnings
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Sequence, Union

__all__ = ["COMMANDS", "CallLogWarning", "StubVop", "program"]

#: The commands a fault file can be written for, as `fault-<command>` names them.
COMMANDS = frozenset(
    {"bind", "seed", "listen", "poll", "list", "send", "follow", "digest", "after"})

_PROGRAM_NAME = "stub-vop.exe" if os.name == "nt" else "stub-vop"
_VOP_NAME = "vop.exe" if os.name == "nt" else "vop"
_MAX_DELAY_MS = 86_400_000

Text = Union[str, bytes]


class CallLogWarning(UserWarning):
    """A line of the call log that is not a call-log object; it is left out of `calls()`."""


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
        "stub-vop was not installed with this package, is not on PATH and STUB_VOP is not set")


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
            f"no fault file for {command!r}: the commands are {', '.join(sorted(COMMANDS))}")


def _text_lines(key: str, texts: Union[Text, Iterable[Text]]) -> List[bytes]:
    # A lone string is one line: iterating it would give one line per character.
    if isinstance(texts, (str, bytes)):
        texts = [texts]
    lines = []
    for text in texts:
        raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
        if b"\n" in raw or b"\r" in raw:
            raise ValueError(f"{key} text cannot hold a line break: {text!r}")
        lines.append(key.encode() + b" " + raw + b"\n")
    return lines


def _whole_number(name: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"{name} must be a whole number from {low} to {high}, not {value!r}")
    return value


class StubVop:
    """One test's `vop`: a private directory holding it, a fresh handshake directory with the
    call log on, and the helpers around both.

    Attributes:
        dir: the handshake directory (`STUB_VOP_DIR`), holding an empty `calls.jsonl`.
        bin_dir: a directory holding only `vop`, the program under that name.
        program: the native program's absolute path.
        env: a copy of the environment with `bin_dir` first on PATH and `STUB_VOP_DIR` set.

    `close()` (or leaving the `with` block) ends every process started with `start()` that is
    still running and removes both directories.
    """

    def __init__(self, program_path: Union[str, os.PathLike[str], None] = None) -> None:
        self.program = Path(os.path.abspath(program_path)) if program_path else program()
        self._root = Path(tempfile.mkdtemp(prefix="stub-vop-"))
        self._started: List[subprocess.Popen[Any]] = []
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

    def __exit__(self, *exc_info: object) -> None:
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
        """The call log's objects, in the order the runs wrote them.

        A line that is not a JSON object is left out with a CallLogWarning naming the file and
        the line's number.
        """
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
                warnings.warn(CallLogWarning(f"{log}:{number}: not a call-log object, skipped"),
                              stacklevel=2)
                continue
            calls.append(call)
        return calls

    def fault(self, command: str, status: int = 1, stdout: Union[Text, Sequence[Text]] = (),
              stderr: Union[Text, Sequence[Text]] = (), delay_ms: Optional[int] = None,
              hang: bool = False, once: bool = False) -> Path:
        """Makes `command` fail: writes `fault-<command>` in the handshake directory.

        The faulted run prints each `stdout` and `stderr` line, waits `delay_ms` milliseconds,
        hangs if `hang`, and exits with `status`; with `once`, only the next run is faulted.
        Raises ValueError at once for an unknown command, a status outside 0-255, a delay
        outside 0-86400000 or a text holding a line break. Gives the fault file's path.
        """
        _check_command(command)
        content = [f"status {_whole_number('status', status, 0, 255)}\n".encode()]
        content += _text_lines("stdout", stdout)
        content += _text_lines("stderr", stderr)
        if delay_ms is not None:
            delay = _whole_number("delay_ms", delay_ms, 0, _MAX_DELAY_MS)
            content.append(f"delay {delay}\n".encode())
        if hang:
            content.append(b"hang\n")
        if once:
            content.append(b"once\n")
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
