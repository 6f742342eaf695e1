"""What the differential tests share: a file of the built-in open seen through
the same awaitable surface as a quillmoss file, and outcomes (a result, or an
exception with everything the built-in says about it) that compare equal
exactly when the two files behaved alike."""

import _pyio  # type: ignore[import-not-found]  # typeshed has no stubs for it
import asyncio
import contextlib
import functools
import io
import os
import tempfile
from collections.abc import Awaitable, Callable, Iterable, Sequence
from typing import IO, Any, TypeAlias

import quillmoss

OracleFile: TypeAlias = Any
"""A file the differential tests play operations on: a quillmoss file or a
BuiltinAsync. Operations are looked up by name at run time, so the checker
sees no more than Any."""

Op: TypeAlias = tuple[str, tuple[Any, ...]]
"""One operation: a method's name and its arguments."""

Outcome: TypeAlias = tuple[str, Any]
"""("ok", result) or ("raise", error_key)."""

Steps: TypeAlias = list[tuple[Op, Outcome]]
"""Operations played one after another, each with its outcome."""

OracleOpener: TypeAlias = Callable[..., Awaitable[OracleFile]]
"""open_builtin, open_quillmoss and the like: (path, mode, buffer_size,
**options) to a file to play operations on."""


def error_key(exc: BaseException) -> tuple[Any, ...]:
    """An exception as the caller sees it: class, message and, for OSError,
    errno, strerror and the file names."""
    key: tuple[Any, ...] = (type(exc).__name__, str(exc))
    if isinstance(exc, OSError):
        key += (exc.errno, exc.strerror, exc.filename, exc.filename2)
    return key


async def outcome(awaitable: Awaitable[Any] | Callable[[], Awaitable[Any]]) -> Outcome:
    """("ok", result) or ("raise", error_key) of an awaitable, or of a
    coroutine function called with no argument."""
    try:
        if callable(awaitable):
            awaitable = awaitable()
        return ("ok", await awaitable)
    except Exception as exc:  # every failure is part of the behaviour compared
        return ("raise", error_key(exc))


class BuiltinAsync:
    """A built-in file whose methods are coroutines, so one scenario can be
    played on both kinds of file."""

    def __init__(self, file: IO[Any], write_through: bool = False) -> None:
        self.file = file
        self.write_through = write_through

    def __getattr__(self, name: str) -> Any:
        method = getattr(self.file, name)
        if not callable(method):
            return method

        @functools.wraps(method)
        async def call(*args: Any, **kwargs: Any) -> Any:
            result = method(*args, **kwargs)
            if self.write_through and name in ("write", "writelines"):
                self.file.flush()
            return result

        return call


def read1_sees_pending_writes() -> bool:
    with tempfile.TemporaryFile() as f:
        f.write(b"abc")
        f.seek(0)
        f.write(b"X")
        return f.read1(1) == b"b"


# Before CPython 3.12.3 (gh-115059) BufferedRandom.read1() read past bytes
# written but not flushed, so the built-in's text layer read stale bytes
# after a write and put the write after them. There the oracle for "+"
# modes is the built-in TextIOWrapper over the pure-Python BufferedRandom,
# which flushes first.
READ1_SEES_PENDING_WRITES = read1_sees_pending_writes()


def builtin_text_open(path: str, mode: str, **options: Any) -> IO[Any]:
    """The built-in open as the oracle for text files."""
    if "+" in mode and not READ1_SEES_PENDING_WRITES:
        # The C BufferedRandom's read1(8192) with nothing buffered reads the
        # 8192 bytes at once; the pure-Python one reads a buffer's worth (the
        # file system's block size by default): a buffer of 8192 bytes gives
        # the text layer the same chunks.
        raw = _pyio.open(path, mode + "b", buffering=io.DEFAULT_BUFFER_SIZE)
        return io.TextIOWrapper(raw, **options)
    return open(path, mode, **options)


async def open_builtin(
    path: str, mode: str, buffer_size: int | None = None, **options: Any
) -> BuiltinAsync:
    # What the built-in returns never depends on its buffer size; only
    # quillmoss's read-ahead is varied. A binary append is flushed at once:
    # until then the built-in's tell() counts the bytes from where the
    # position was, not from the end of the file where they land.
    write_through = "a" in mode and "b" in mode
    opening = open if "b" in mode else builtin_text_open
    return BuiltinAsync(opening(path, mode, **options), write_through)


async def open_unbuffered(
    path: str, mode: str, buffer_size: int | None = None, **options: Any
) -> BuiltinAsync:
    """The built-in with nothing buffered (binary only): each call is one
    system call, as each quillmoss transfer reaches the file at once."""
    return BuiltinAsync(open(path, mode, buffering=0, **options))


async def open_quillmoss(
    path: str, mode: str, buffer_size: int | None = None, **options: Any
) -> OracleFile:
    if buffer_size is not None:
        quillmoss.configure({"buffer_size": buffer_size})
    return await quillmoss.open(path, mode, **options)


async def open_native(path: str, mode: str, buffer_size: int | None = None) -> quillmoss.AsyncFile:
    return quillmoss.AsyncFile(path, mode)


async def apply(f: OracleFile, op: Op, tells: Sequence[int] = ()) -> Any:
    """Performs one operation, given as (name, args), on either kind of file.
    ("readinto", (n,)) reads into a new buffer of n bytes and gives the count
    and the buffer; ("seek_told", (k,)) seeks to one of ``tells``."""
    name, args = op
    if name == "readinto":
        buffer = bytearray(args[0])
        count = await f.readinto(buffer)
        return count, bytes(buffer)
    if name == "seek_told":
        return await f.seek(tells[args[0] % len(tells)] if tells else 0)
    return await getattr(f, name)(*args)


async def play_ops(f: OracleFile, ops: Iterable[Op]) -> Steps:
    """Each operation's outcome, one after another."""
    return [(op, await outcome(apply(f, op))) for op in ops]


def read_state(path: str) -> bytes | None:
    """The file's bytes, or None when there is no file."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def set_state(path: str, content: bytes | None) -> None:
    """Puts back a starting state: a file with ``content``, or no file."""
    if content is None:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
    else:
        with open(path, "wb") as f:
            f.write(content)


async def gather_outcomes(
    calls: Iterable[Awaitable[Any] | Callable[[], Awaitable[Any]]],
) -> list[Outcome]:
    """Starts every call at once, in order, on one handle: the outcomes."""
    return list(await asyncio.gather(*(outcome(call) for call in calls)))
