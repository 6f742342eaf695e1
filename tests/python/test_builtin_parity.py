"""quillmoss.open against the built-in open, case by case on two folders that
start out the same: what each call gives or raises (class, message, errno,
strerror, filename), the position afterwards and the files left behind."""

import asyncio
import errno
import functools
import inspect
import io
import os
import pathlib
import typing
from collections.abc import Awaitable, Callable, Iterator, Sequence
from typing import IO, Any

import pytest

import quillmoss
from fixture_types import MakeFile, Run
from quillmoss import AsyncBinaryFile, AsyncTextFile
from quillmoss._open import BinaryMode, TextMode

CONTENT = b"ab\ncd\r\nef\rgh\n"

# ("ok", value) or what error_of gives.
Result = tuple[Any, ...]
# One call in a script: the method's name and its arguments.
Step = tuple[Any, ...]


def error_of(exc: BaseException) -> Result:
    return (
        "error",
        type(exc),
        exc.args,
        *(getattr(exc, a, None) for a in ("errno", "strerror", "filename")),
    )


class Sides:
    """Two folders with the same files, one for each open; each side's code
    runs with its folder as the working directory, so that relative paths,
    and the names files report, are the same on both."""

    def __init__(self, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch, run: Run) -> None:
        self.roots = {side: tmp_path / side for side in ("builtin", "ours")}
        for root in self.roots.values():
            root.mkdir()
            (root / "file").write_bytes(CONTENT)
            (root / "folder").mkdir()
        self.monkeypatch, self.run = monkeypatch, run

    def use(self, side: str) -> None:
        self.monkeypatch.chdir(self.roots[side])

    def builtin(self, call: Callable[[], object]) -> Result:
        self.monkeypatch.chdir(self.roots["builtin"])
        try:
            return ("ok", call())
        except Exception as exc:
            return error_of(exc)

    def ours(self, make_coroutine: Callable[[], Awaitable[object]]) -> Result:
        self.monkeypatch.chdir(self.roots["ours"])

        async def outcome() -> Result:
            try:
                return ("ok", await make_coroutine())
            except Exception as exc:
                return error_of(exc)

        return self.run(outcome())

    def files(self, side: str) -> dict[str, bytes | str]:
        root = self.roots[side]
        return {p.name: p.read_bytes() if p.is_file() else "folder" for p in root.iterdir()}

    def assert_same_files(self) -> None:
        assert self.files("ours") == self.files("builtin")


@pytest.fixture
def sides(tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch, run: Run) -> Sides:
    return Sides(tmp_path, monkeypatch, run)


# ------------------------------------------------------------------ modes


# What a file writes: bytes in a binary mode, str in a text one, known only
# from the mode at run time.
Written = Any


def describe_builtin(f: IO[Any], write: Written) -> tuple[object, ...]:
    """What a freshly opened file shows; it writes when its mode does."""
    shown = (isinstance(f, io.TextIOBase), f.name, f.mode, f.readable(), f.writable(),
             f.seekable(), f.tell(), os.get_inheritable(f.fileno()))  # fmt: skip
    if f.writable():
        f.write(write)
    f.close()
    return shown


async def describe_ours(
    opening: Awaitable[AsyncBinaryFile | AsyncTextFile], write: Written
) -> tuple[object, ...]:
    f = await opening
    assert isinstance(f, (AsyncBinaryFile, AsyncTextFile))
    shown = (isinstance(f, AsyncTextFile), f.name, f.mode, f.readable(), f.writable(),
             f.seekable(), await f.tell(), os.get_inheritable(f.fileno()))  # fmt: skip
    if f.writable():
        await f.write(write)
    await f.close()
    return shown


ALL_MODES = typing.get_args(BinaryMode) + typing.get_args(TextMode)


@pytest.mark.parametrize("target", ["file", "missing"])
@pytest.mark.parametrize("mode", ALL_MODES)
def test_every_mode_the_builtin_takes(sides: Sides, mode: str, target: str) -> None:
    write = b"XY" if "b" in mode else "XY"
    ours = sides.ours(lambda: describe_ours(quillmoss.open(target, mode), write))
    # describe_builtin closes the file it is given.
    assert ours == sides.builtin(lambda: describe_builtin(open(target, mode), write))  # noqa: SIM115
    sides.assert_same_files()


# Wrong types among them: each is given to open as it is.
REFUSED_MODES: list[Any] = ["rw", "wa", "xw", "rx", "ra", "rU", "U", "Ur", "rr", "r++", "rbb",
                            "rtt", "r b", "q", "r'", "bt", "rbt", "", "b", "t", "+", "b+", "t+",
                            b"r", 1, None]  # fmt: skip


@pytest.mark.parametrize("target", ["file", "missing"])
@pytest.mark.parametrize("mode", REFUSED_MODES, ids=repr)
def test_refused_modes_touch_nothing(sides: Sides, mode: Any, target: str) -> None:
    expected = sides.builtin(lambda: open(target, mode))  # noqa: SIM115 - refused: nothing opens
    assert expected[0] == "error"
    # Refused by the call itself, before any loop is needed.
    sides.monkeypatch.chdir(sides.roots["ours"])
    with pytest.raises(Exception) as ours:
        quillmoss.open(target, mode)
    assert error_of(ours.value) == expected
    sides.assert_same_files()


# ------------------------------------------------------- what is opened


class BytesPath:
    def __fspath__(self) -> bytes:
        return b"file"


class BadPath:
    def __fspath__(self) -> int:
        return 3


def descriptor(flags: int = os.O_RDWR, path: str = "file") -> Callable[[], int]:
    return lambda: os.open(path, flags)


def closed_descriptor() -> int:
    fd = 1000  # below the usual limit, above what the tests open
    with pytest.raises(OSError):
        os.fstat(fd)
    return fd


# (file to give: a value, or a callable made in the side's folder, mode,
#  keyword arguments); files of every type, wrong ones included
TARGETS: dict[str, tuple[Any, str, dict[str, Any]]] = {
    "str": ("file", "r+b", {}),
    "bytes": (b"file", "rb", {}),
    "pathlib": (pathlib.Path("file"), "r", {}),
    "bytes-pathlike": (BytesPath(), "rb", {}),
    "undecodable-bytes": (b"caf\xe9", "wb", {}),
    "missing": ("missing", "rb", {}),
    "missing-bytes": (b"missing", "r", {}),
    "missing-folder": ("nowhere/file", "wb", {}),
    "folder-r": ("folder", "rb", {}),
    "folder-r-text": ("folder", "r", {}),
    "folder-w": ("folder", "wb", {}),
    "folder-a+": ("folder", "a+", {}),
    "folder-x": ("folder", "x", {}),
    "file-as-folder": ("file/child", "rb", {}),
    "file-as-folder-w": ("file/child", "w", {}),
    "exists-x": ("file", "xb", {}),
    "null-str": ("fi\0le", "rb", {}),
    "null-bytes": (b"fi\0le", "wb", {}),
    "none": (None, "rb", {}),
    "float": (3.0, "rb", {}),
    "list": ([], "rb", {}),
    "bad-fspath": (BadPath(), "rb", {}),
    "fd-too-large": (2**40, "rb", {}),
    "negative-fd": (-1, "rb", {}),
    "closed-fd": (closed_descriptor, "rb", {}),
    "fd": (descriptor(), "r+b", {}),
    "fd-text": (descriptor(os.O_RDONLY), "r", {}),
    "fd-lent": (descriptor(), "rb", {"closefd": False}),
    "fd-lent-append": (descriptor(os.O_RDWR | os.O_APPEND), "ab", {"closefd": False}),
    "fd-folder": (descriptor(os.O_RDONLY, "folder"), "rb", {}),
    "closefd-with-name": ("file", "rb", {"closefd": False}),
    "closefd-with-missing-name": ("missing", "rb", {"closefd": False}),
    "closefd-not-int": ("file", "rb", {"closefd": "no"}),
    "bad-mode-before-closefd": ("file", "rw", {"closefd": False}),
    "empty-mode-after-null": ("fi\0le", "", {}),
    "opener": ("file", "r+", {"opener": "recording"}),
    "opener-w": ("new", "wb", {"opener": "recording"}),
    "opener-a": (b"file", "ab", {"opener": "recording"}),
    "opener-x": (pathlib.Path("new"), "x+b", {"opener": "recording"}),
    "opener-fails": ("missing", "rb", {"opener": "recording"}),
    "opener-folder": ("folder", "rb", {"opener": "recording"}),
    "opener-negative": ("file", "rb", {"opener": lambda path, flags: -1}),
    "opener-not-int": ("file", "rb", {"opener": lambda path, flags: "3"}),
    "opener-not-callable": ("file", "rb", {"opener": 5}),
}


def prepare(
    target: Any, options: dict[str, Any]
) -> tuple[Any, dict[str, Any], list[tuple[Any, int]]]:
    """The file and options for one side, made in its folder; the calls its
    recording opener gets."""
    file = target() if callable(target) and not isinstance(target, type) else target
    calls: list[tuple[Any, int]] = []
    if options.get("opener") == "recording":

        def opener(path: Any, flags: int) -> int:
            calls.append((path, flags))
            return os.open(path, flags, 0o666)

        options = {**options, "opener": opener}
    return file, options, calls


def descriptor_open(file: object) -> bool | None:
    if not isinstance(file, int) or file < 0 or file > 2**31:
        return None
    try:
        os.fstat(file)
        return True
    except OSError:
        return False


def identity(file: Any) -> tuple[int, int] | None:
    """The file a descriptor names, if ``file`` is an open one."""
    try:
        info = os.fstat(file)
    except (TypeError, OverflowError, ValueError, OSError):
        return None
    return info.st_dev, info.st_ino


def still_open(file: Any, named: tuple[int, int] | None) -> bool | None:
    """For a descriptor given to open: whether it still names its file once
    the file is closed (closing it then)."""
    if named is None:
        return None
    if identity(file) != named:
        return False
    os.close(file)
    return True


def given(value: object, file: object) -> object:
    """``value``, or "given" where it is the file as given to open."""
    return "given" if type(value) is type(file) and value == file else value


@pytest.mark.parametrize("target, mode, options", TARGETS.values(), ids=TARGETS.keys())
def test_what_is_opened(sides: Sides, target: Any, mode: str, options: dict[str, Any]) -> None:
    def builtin_side() -> tuple[Result, Any, list[tuple[Any, int]], bool | None]:
        sides.use("builtin")
        file, opts, calls = prepare(target, options)
        named = identity(file) if isinstance(file, int) else None

        def describe() -> tuple[object, ...]:
            with open(file, mode, **opts) as f:
                return (
                    type(f) is not io.TextIOWrapper,
                    given(f.name, file),
                    f.mode,
                    f.readable() and f.read(),
                )

        return sides.builtin(describe), file, calls, still_open(file, named)

    def ours_side() -> tuple[Result, Any, list[tuple[Any, int]], bool | None]:
        sides.use("ours")
        file, opts, calls = prepare(target, options)
        named = identity(file) if isinstance(file, int) else None

        async def describe() -> tuple[object, ...]:
            async with quillmoss.open(file, mode, **opts) as f:
                return (
                    isinstance(f, AsyncBinaryFile),
                    given(f.name, file),
                    f.mode,
                    f.readable() and await f.read(),
                )

        return sides.ours(describe), file, calls, still_open(file, named)

    def shown(
        outcome: Result, file: Any, calls: list[tuple[Any, int]], alive: bool | None
    ) -> tuple[Result, list[tuple[Any, int]], bool | None]:
        if outcome[0] == "error":
            outcome = (*outcome[:-1], given(outcome[-1], file))
        return outcome, calls, alive

    assert shown(*ours_side()) == shown(*builtin_side())
    sides.assert_same_files()


@pytest.mark.parametrize("mode", ["rb", "r"])
def test_descriptor_is_read_from_its_own_position(sides: Sides, mode: str) -> None:
    """A descriptor's file is read from where the descriptor is, as FileIO
    does; a lent one stays open."""

    def opened() -> int:
        fd = os.open("file", os.O_RDONLY)
        os.lseek(fd, 3, os.SEEK_SET)
        return fd

    def builtin() -> tuple[object, ...]:
        fd = opened()
        with open(fd, mode, closefd=False) as f:
            result = (f.tell(), f.read(), f.tell(), f.fileno() == fd)
        os.fstat(fd)
        os.close(fd)
        return result

    async def ours() -> tuple[object, ...]:
        fd = opened()
        async with quillmoss.open(fd, mode, closefd=False) as f:
            result = (await f.tell(), await f.read(), await f.tell(), f.fileno() == fd)
        os.fstat(fd)
        os.close(fd)
        return result

    assert sides.ours(ours) == sides.builtin(builtin)


# ----------------------------------------------------- argument errors

# Errors the built-in raises once it has opened (and maybe created or
# truncated) the file are raised by quillmoss.open before: compare them on
# "r" of an existing file, where the built-in leaves everything as it was.
# Wrong types among them: each is given to open as it is.
ARGUMENT_ERRORS: dict[str, tuple[Any, dict[str, Any]]] = {
    "buffering-str": ("r", {"buffering": "x"}),
    "buffering-float": ("rb", {"buffering": 1.5}),
    "buffering-none": ("rb", {"buffering": None}),
    "buffering-too-large": ("rb", {"buffering": 2**40}),
    "unbuffered-text": ("r", {"buffering": 0}),
    "encoding-type": ("r", {"encoding": 1}),
    "errors-type": ("r", {"errors": b"strict"}),
    "newline-type": ("r", {"newline": 1}),
    "newline-value": ("r", {"newline": "\n\r"}),
    "newline-null": ("r", {"newline": "\0"}),
    "newline-before-encoding": ("r", {"newline": "x", "encoding": "no-such-codec"}),
    "unknown-encoding": ("r", {"encoding": "no-such-codec"}),
    "not-a-text-encoding": ("r", {"encoding": "hex"}),
    "binary-encoding": ("rb", {"encoding": "utf-8"}),
    "binary-errors": ("rb", {"errors": "strict"}),
    "binary-newline": ("rb", {"newline": ""}),
    "binary-newline-type": ("rb", {"newline": 1}),
    "text-and-binary-encoding": ("rbt", {"encoding": "utf-8"}),
    "mode-before-encoding-type": (b"r", {"encoding": 1}),
}


@pytest.mark.parametrize("mode, options", ARGUMENT_ERRORS.values(), ids=ARGUMENT_ERRORS.keys())
def test_argument_errors(sides: Sides, mode: Any, options: dict[str, Any]) -> None:
    expected = sides.builtin(lambda: open("file", mode, **options))  # noqa: SIM115 - refused too
    assert expected[0] == "error"
    sides.monkeypatch.chdir(sides.roots["ours"])
    with pytest.raises(Exception) as ours:
        quillmoss.open("file", mode, **options)
    assert error_of(ours.value) == expected


@pytest.mark.parametrize(
    "options", [{"buffering": 0}, {"encoding": "no-such-codec"}, {"newline": "x"}], ids=repr
)
@pytest.mark.parametrize("mode", ["w", "x", "a"])
def test_refused_text_options_create_nothing(
    tmp_path: pathlib.Path, mode: str, options: dict[str, Any]
) -> None:
    """The built-in creates (or truncates) the file before it refuses these;
    quillmoss.open refuses them first."""
    for name in ("existing", "missing"):
        if name == "existing":
            (tmp_path / name).write_bytes(CONTENT)
        with pytest.raises((ValueError, LookupError)):
            quillmoss.open(tmp_path / name, mode, **options)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == {"existing": CONTENT}


@pytest.mark.parametrize(
    "mode, buffering", [("rb", 8), ("r", 16), ("rb", -7), ("r+b", 0), ("w", 1)]
)
def test_buffering_values_the_builtin_takes(sides: Sides, mode: str, buffering: int) -> None:
    write = b"XY" if "b" in mode else "XY"
    ours = sides.ours(lambda: describe_ours(quillmoss.open("file", mode, buffering), write))
    # describe_builtin closes the file it is given.
    assert ours == sides.builtin(lambda: describe_builtin(open("file", mode, buffering), write))  # noqa: SIM115
    sides.assert_same_files()


def test_line_buffering_in_binary_mode_warns(run: Run, make_file: MakeFile) -> None:
    path = make_file(CONTENT)
    with pytest.warns(RuntimeWarning) as builtin:
        open(path, "rb", buffering=1).close()
    with pytest.warns(RuntimeWarning) as ours:
        opener = quillmoss.open(path, "rb", buffering=1)
    assert [str(w.message) for w in ours] == [str(w.message) for w in builtin]

    async def scenario() -> tuple[int, bytes]:
        async with opener as f:
            return f.buffer_size, await f.read()

    assert run(scenario()) == (quillmoss.get_config()["buffer_size"], CONTENT)


# ----------------------------------------------------------- operations


class Buf:
    """A fresh bytearray of ``size`` bytes as an argument; the step's result
    shows what was read into it."""

    def __init__(self, size: int) -> None:
        self.size = size

    def __repr__(self) -> str:
        return f"Buf({self.size})"


def call_builtin(f: IO[Any], step: Step) -> Any:
    name, *args = step
    if name == "close":
        f.close()
        return None
    if name == "attr":
        return getattr(f, args[0])
    if name == "iter":
        return iter(f) is f
    if name == "enter":
        return f.__enter__() is f
    if name == "next":
        try:
            return next(f)
        except StopIteration:
            return "end"
    if not hasattr(f, name):
        return "absent"
    buffers = [bytearray(a.size) for a in args if isinstance(a, Buf)]
    args = [buffers[0] if isinstance(a, Buf) else a for a in args]
    result = getattr(f, name)(*args)
    return (result, bytes(buffers[0])) if buffers else result


async def call_ours(f: AsyncBinaryFile | AsyncTextFile, step: Step) -> Any:
    name, *args = step
    if name == "attr":
        return getattr(f, args[0])
    if name == "iter":
        return f.__aiter__() is f
    if name == "enter":
        return await f.__aenter__() is f
    if name == "next":
        try:
            return await f.__anext__()
        except StopAsyncIteration:
            return "end"
    buffers = [bytearray(a.size) for a in args if isinstance(a, Buf)]
    args = [buffers[0] if isinstance(a, Buf) else a for a in args]
    result = getattr(f, name)(*args)
    if inspect.isawaitable(result):
        result = await result
    return (result, bytes(buffers[0])) if buffers else result


def run_script(sides: Sides, mode: str, steps: Sequence[Step], buffering: int = -1) -> None:
    """Runs the steps on both opens of "file"; compares every step's outcome,
    the position at the end and the files."""

    def builtin() -> tuple[list[Result], Result]:
        outcomes = []
        with open("file", mode, buffering) as f:
            for step in steps:
                outcomes.append(sides.builtin(functools.partial(call_builtin, f, step)))
            end = sides.builtin(f.tell)
        return outcomes, end

    expected, end = sides.builtin(builtin)[1]
    # Methods the built-in's file of this mode lacks are not compared.
    ours_steps = [s for s, e in zip(steps, expected, strict=True) if e != ("ok", "absent")]
    expected = [e for e in expected if e != ("ok", "absent")]

    async def ours() -> tuple[list[Result], Result]:
        outcomes = []
        async with quillmoss.open("file", mode, buffering) as f:
            for step in ours_steps:
                try:
                    outcomes.append(("ok", await call_ours(f, step)))
                except Exception as exc:
                    outcomes.append(error_of(exc))
            end: Result
            try:
                end = ("ok", await f.tell())
            except Exception as exc:
                end = error_of(exc)
        return outcomes, end

    ours_outcomes, ours_end = sides.ours(ours)[1]
    for step, got, want in zip(
        [*ours_steps, ("tell",)], [*ours_outcomes, ours_end], [*expected, end], strict=True
    ):
        # A text file iterated part way cannot tell (io's snapshot is off);
        # async iteration does not stop tell().
        if want[:3] != ("error", OSError, ("telling position disabled by next() call",)):
            assert got == want, step
    sides.assert_same_files()


# Each call on a file of each mode (and unbuffered binary), open or closed.
CALLS: list[Step] = [
    ("read",), ("read", 2), ("read", None), ("read", -5), ("read", "x"), ("read1",), ("read1", 2),
    ("read1", None), ("peek",), ("peek", None), ("readline",), ("readline", None),
    ("readline", 1.5), ("readlines",), ("readlines", "x"), ("readinto", Buf(3)),
    ("readinto", b"immutable"), ("readinto1", Buf(3)), ("readall",), ("write", "DATA"),
    ("write", None), ("writelines", ["DATA", "DATA"]), ("seek", 0), ("seek", 2, 1), ("tell",),
    ("truncate",), ("truncate", 2), ("flush",), ("readable",), ("writable",), ("seekable",),
    ("isatty",), ("iter",), ("enter",), ("next",), ("attr", "closed"), ("attr", "name"),
    ("attr", "mode"),
]  # fmt: skip
TEXT_ONLY: list[Step] = [("attr", "encoding"), ("attr", "errors"), ("attr", "newlines")]

FILE_MODES = [("rb", -1), ("wb", -1), ("ab", -1), ("r+b", -1), ("rb", 0), ("wb", 0), ("ab", 0),
              ("r", -1), ("w", -1), ("a", -1), ("r+", -1)]  # fmt: skip


def for_mode(call: Step, mode: str) -> Step:
    """``call`` with the data a file of ``mode`` writes."""
    data = b"DATA" if "b" in mode else "DATA"
    return tuple(
        [data] * len(a) if isinstance(a, list) else data if a == "DATA" else a for a in call
    )


def calls(extra: Sequence[Step] = ()) -> Iterator[object]:
    """(mode, buffering, call) for each mode and the calls its files have."""
    for mode, buffering in FILE_MODES:
        for call in [*CALLS, *extra] if "b" in mode else [*CALLS, *TEXT_ONLY, *extra]:
            if "b" in mode or call != ("seek", 2, 1):  # text positions are another matter
                name = "-".join(map(str, call))
                yield pytest.param(
                    mode, buffering, for_mode(call, mode), id=f"{mode}-{buffering}-{name}"
                )


@pytest.mark.parametrize("mode, buffering, call", list(calls()))
def test_calls_on_open_file(sides: Sides, mode: str, buffering: int, call: Step) -> None:
    # Binary files that read start with bytes read ahead, which no call (nor
    # its failure) may show; the others from 1, where a moved position shows.
    start: list[Step]
    if "a" in mode:
        start = []
    elif "b" in mode and ("r" in mode or "+" in mode):
        start = [("readline",)]
    else:
        start = [("seek", 1)]
    run_script(sides, mode, [*start, call, ("tell",)], buffering)


@pytest.mark.parametrize("mode, buffering, call", list(calls([("fileno",), ("close",)])))
def test_calls_on_closed_file(sides: Sides, mode: str, buffering: int, call: Step) -> None:
    run_script(sides, mode, [("close",), call], buffering)


# (mode, steps[, buffering])
SCRIPTS: dict[str, tuple[Any, ...]] = {
    # positions before the start, past the end, bad whence values
    "seek-before-start": (
        "rb",
        [("readline",), ("seek", -1), ("seek", -100, 1), ("seek", -100, 2), ("tell",)],
    ),
    "seek-past-end": (
        "r+b",
        [("seek", 100), ("tell",), ("read",), ("seek", 3, 2), ("write", b"Z")],
    ),
    "seek-whence": (
        "rb",
        [("seek", 0, -1), ("seek", 0, 5), ("seek", 0, 1.0), ("seek", 1.0), ("seek", 2**63)],
    ),
    "seek-whence-unbuffered": (
        "rb",
        [("seek", 0, -1), ("seek", 0, 5), ("seek", 2**63), ("tell",)],
        0,
    ),
    "seek-data": (
        "rb",
        [("readline",), ("seek", 2, os.SEEK_DATA), ("read", 2), ("seek", 0, os.SEEK_HOLE)],
    ),
    "seek-data-past-end": ("rb", [("seek", 100, os.SEEK_DATA), ("tell",)]),
    # truncate: the new size, the position where it was
    "truncate-keeps-position": (
        "r+b",
        [("seek", 9), ("truncate", 4), ("tell",), ("write", b"Z"), ("seek", 0), ("read",)],
    ),
    "truncate-at-position": (
        "r+b",
        [("readline",), ("truncate",), ("tell",), ("read",), ("seek", 0), ("read",)],
    ),
    "truncate-grows": ("r+b", [("readline",), ("truncate", 20), ("tell",), ("read",)]),
    "truncate-bad": (
        "r+b",
        [("readline",), ("truncate", -1), ("truncate", "x"), ("truncate", 2**63), ("tell",)],
    ),
    "truncate-append": ("ab", [("truncate", 4), ("tell",), ("write", b"Z"), ("tell",)], 0),
    "truncate-text": (
        "r+",
        [("truncate",), ("readline",), ("truncate", 5), ("tell",), ("truncate", 1), ("tell",)],
    ),
    "truncate-text-grows": ("r+", [("truncate", 30), ("tell",), ("read",)]),
    # line lists, and writing several
    "readlines-hints": (
        "rb",
        [("readlines", 1), ("readlines", 3), ("readlines", 0), ("readlines", None)],
    ),
    "readlines-hint-exact": ("rb", [("readlines", 7), ("readlines", -1)]),
    "readlines-text": ("r", [("readlines", 4), ("readlines",), ("readlines",)]),
    "writelines": (
        "r+b",
        [("writelines", [b"1", bytearray(b"22"), memoryview(b"333")]), ("tell",), ("read",)],
    ),
    "writelines-bad-item": ("r+b", [("writelines", [b"1", "2", b"3"]), ("tell",)]),
    "writelines-text": ("w", [("writelines", ("a\n", "b")), ("tell",)]),
    "writelines-text-bad-item": ("w", [("writelines", ["a", b"b"]), ("tell",)]),
    # one-transfer reads, with read-ahead and without
    "read1-after-line": ("rb", [("readline",), ("read1", 2), ("read1",), ("read1", 5), ("read1",)]),
    "peek-keeps-position": (
        "rb",
        [("peek",), ("tell",), ("readline",), ("peek", 1), ("read", 2), ("tell",)],
    ),
    "readinto-after-line": (
        "rb",
        [("readline",), ("readinto", Buf(2)), ("readinto", Buf(40)), ("readinto", Buf(4))],
    ),
    "readinto1-after-line": (
        "rb",
        [("readline",), ("readinto1", Buf(40)), ("readinto1", Buf(40)), ("readinto1", Buf(0))],
    ),
    "readall-unbuffered": ("rb", [("readline",), ("readall",), ("readall",)], 0),
    "read-zero": ("rb", [("read", 0), ("read1", 0), ("readinto", Buf(0)), ("tell",)]),
    "read-after-end": ("r+b", [("read",), ("read", 3), ("read1", 3), ("peek",), ("readline",)]),
    "write-buffers": (
        "wb",
        [
            ("write", bytearray(b"ab")),
            ("write", memoryview(b"cdef")[1:3]),
            ("write", "s"),
            ("write", 5),
            ("tell",),
        ],
    ),
    # text
    "newlines-universal": (
        "r",
        [
            ("attr", "newlines"),
            ("readline",),
            ("attr", "newlines"),
            ("read",),
            ("attr", "newlines"),
        ],
    ),
    "text-write-types": ("w", [("write", b"x"), ("write", None), ("write", "ok"), ("tell",)]),
}


@pytest.mark.parametrize("script", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_scripts(sides: Sides, script: tuple[Any, ...]) -> None:
    mode, steps, *buffering = script
    run_script(sides, mode, steps, *buffering)


@pytest.mark.parametrize("newline, content", [("", CONTENT), (None, b"a\rb\r"), (None, b"a\nb\r\n"),
                                              ("\n", CONTENT), (None, b"no line end")])  # fmt: skip
def test_newlines_seen(sides: Sides, newline: str | None, content: bytes) -> None:
    for root in sides.roots.values():
        (root / "file").write_bytes(content)

    def builtin() -> tuple[list[str], object]:
        with open("file", newline=newline) as f:
            return f.readlines(), f.newlines

    async def ours() -> tuple[list[str], object]:
        async with quillmoss.open("file", "r", newline=newline) as f:
            return await f.readlines(), f.newlines

    assert sides.ours(ours) == sides.builtin(builtin)


def test_text_file_has_its_binary_file_under_it(sides: Sides) -> None:
    def builtin() -> list[object]:
        # Closed by hand, in turn: what closing shows is what is compared.
        f: typing.TextIO = open("file", "r+")  # noqa: SIM115
        shown: list[object] = [
            type(f.buffer).__name__ != "TextIOWrapper",
            f.buffer.mode,
            f.buffer.name,
            f.buffer.closed,
        ]
        f.close()
        g: typing.TextIO = open("file", "w+t")  # noqa: SIM115, UP015 - the spelling ours is given
        g.buffer.close()
        return [*shown, f.buffer.closed, g.closed, g.buffer.mode]

    async def ours() -> list[object]:
        f = await quillmoss.open("file", "r+")
        shown: list[object] = [
            isinstance(f.buffer, AsyncBinaryFile),
            f.buffer.mode,
            f.buffer.name,
            f.buffer.closed,
        ]
        await f.close()
        g = await quillmoss.open("file", "w+t")
        await g.buffer.close()
        return [*shown, f.buffer.closed, g.closed, g.buffer.mode]

    assert sides.ours(ours) == sides.builtin(builtin)


# ------------------------------------------ descriptors of other kinds


def test_pipe_and_terminal(run: Run) -> None:
    """Queries on descriptors that are not regular files, and reads of a
    pipe: the buffered file reads on to the size asked for (or the end), the
    unbuffered one returns what one transfer gives."""
    import pty

    def queries(f: IO[Any] | AsyncBinaryFile | AsyncTextFile) -> Result:
        return ("ok", f.readable(), f.writable(), f.seekable(), f.isatty(), f.mode)

    main, terminal = pty.openpty()
    r, w = os.pipe()
    # Reading and writing through one buffer needs positions: only
    # unbuffered may a terminal be opened so.
    cases = [(r, "rb", -1), (w, "wb", -1), (terminal, "rb", -1), (terminal, "r+b", -1),
             (terminal, "r+", -1), (terminal, "r+b", 0)]  # fmt: skip
    try:
        expected: list[Result] = []
        for fd, mode, buffering in cases:
            try:
                with open(fd, mode, buffering, closefd=False) as f:
                    expected.append(queries(f))
            except Exception as exc:
                expected.append(error_of(exc))

        async def scenario() -> tuple[list[Result], bytes, bytes]:
            got: list[Result] = []
            for fd, mode, buffering in cases:
                try:
                    async with quillmoss.open(fd, mode, buffering, closefd=False) as f:
                        got.append(queries(f))
                except Exception as exc:
                    got.append(error_of(exc))
            async with (
                quillmoss.open(r, "rb", closefd=False) as f,
                quillmoss.open(r, "rb", 0, closefd=False) as raw,
            ):
                os.write(w, b"abc")
                reading = asyncio.ensure_future(f.read(6))
                await asyncio.sleep(0.05)
                os.write(w, b"def")
                whole = await reading
                os.write(w, b"gh")
                short = await raw.read(6)
            return got, whole, short

        assert run(scenario()) == (expected, b"abcdef", b"gh")
    finally:
        for fd in (main, terminal, r, w):
            os.close(fd)


@pytest.mark.parametrize(
    "path, flags, mode, call",
    [
        pytest.param("file", os.O_WRONLY, "rb", ("read",), id="read-write-only-descriptor"),
        pytest.param("file", os.O_RDONLY, "wb", ("write", b"x"), id="write-read-only-descriptor"),
        pytest.param("/dev/full", os.O_WRONLY, "wb", ("write", b"x"), id="no-space"),
    ],
)
def test_system_errors_of_transfers(
    sides: Sides, path: str, flags: int, mode: str, call: Step
) -> None:
    """A transfer the system refuses raises what it says (unbuffered on the
    built-in's side, whose buffered writer would wait for flush)."""

    def builtin() -> Any:
        with open(os.open(path, flags), mode, 0) as f:
            return call_builtin(f, call)

    async def ours() -> Any:
        async with quillmoss.open(os.open(path, flags), mode) as f:
            return await call_ours(f, call)

    expected = sides.builtin(builtin)
    assert expected[0] == "error" and expected[3] in (errno.EBADF, errno.ENOSPC)
    assert sides.ours(ours) == expected


# ------------------------------------------------------------- the opener


def test_concurrent_blocks_of_one_opener_close_their_own_files(
    run: Run, make_file: MakeFile
) -> None:
    path = make_file(CONTENT)

    async def scenario() -> tuple[tuple[bool, bool, bytes], bool]:
        opener = quillmoss.open(path)
        first_in, first_out, second_in = asyncio.Event(), asyncio.Event(), asyncio.Event()
        files: dict[str, AsyncBinaryFile] = {}

        async def first() -> None:
            async with opener as f:
                files["first"] = f
                first_in.set()
                await second_in.wait()
            first_out.set()

        async def second() -> tuple[bool, bool, bytes]:
            await first_in.wait()
            async with opener as f:
                files["second"] = f
                second_in.set()
                await first_out.wait()
                # The first block is over: its file is closed, this one not.
                return files["first"].closed, f.closed, await f.read()

        _, seen = await asyncio.gather(first(), second())
        return seen, files["second"].closed

    assert run(scenario()) == ((True, False, CONTENT), True)
