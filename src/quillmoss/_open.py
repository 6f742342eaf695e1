"""``quillmoss.open``: the asyncio counterpart of the built-in open."""

from __future__ import annotations

import asyncio
import errno
import io
import locale
import operator
import os
import stat
import sys
import warnings
from collections.abc import Callable, Coroutine, Generator
from types import TracebackType
from typing import (
    TYPE_CHECKING,
    Any,
    Generic,
    Literal,
    NamedTuple,
    TypeVar,
    overload,
)

from quillmoss._quillmoss import AsyncFile, open_async
from quillmoss._text import AsyncTextFile, check_text_options
from quillmoss._wrapper import AsyncBinaryFile, _binary_mode, _c_int, _type_name, close_soon

if TYPE_CHECKING:
    from _typeshed import FileDescriptorOrPath

__all__ = ["AsyncFileOpener", "open"]

# Every spelling the built-in open takes, by what it gives.
BinaryMode = Literal[
    "rb", "br", "rb+", "r+b", "br+", "b+r", "+rb", "+br",
    "wb", "bw", "wb+", "w+b", "bw+", "b+w", "+wb", "+bw",
    "ab", "ba", "ab+", "a+b", "ba+", "b+a", "+ab", "+ba",
    "xb", "bx", "xb+", "x+b", "bx+", "b+x", "+xb", "+bx",
]  # fmt: skip
TextMode = Literal[
    "r", "rt", "tr", "r+", "+r", "rt+", "r+t", "+rt", "tr+", "t+r", "+tr",
    "w", "wt", "tw", "w+", "+w", "wt+", "w+t", "+wt", "tw+", "t+w", "+tw",
    "a", "at", "ta", "a+", "+a", "at+", "a+t", "+at", "ta+", "t+a", "+ta",
    "x", "xt", "tx", "x+", "+x", "xt+", "x+t", "+xt", "tx+", "t+x", "+tx",
]  # fmt: skip
# Called as open's opener is: with the path (as given, str or bytes) and the
# flags; returns an open descriptor.
Opener = Callable[[Any, int], int]

_File = TypeVar("_File", bound=AsyncBinaryFile | AsyncTextFile)

_MODE_LETTERS = frozenset("rwxabt+")
_NEWLINES = (None, "", "\n", "\r", "\r\n")


class AsyncFileOpener(Generic[_File]):
    """What :func:`open` returns: await it for the file, or use it as
    ``async with`` to have the file closed when the block is left, however
    it is left. Each await or ``async with`` opens the file anew; each
    ``async with`` closes the file it opened, also when several tasks are
    in blocks of the same opener at once."""

    def __init__(self, opening: Callable[[], Coroutine[Any, Any, _File]]) -> None:
        self._opening = opening
        # The files of the blocks a task is in, innermost last.
        self._entered: dict[asyncio.Task[Any] | None, list[_File]] = {}

    def __await__(self) -> Generator[Any, None, _File]:
        return self._opening().__await__()

    async def __aenter__(self) -> _File:
        file = await self._opening()
        self._entered.setdefault(asyncio.current_task(), []).append(file)
        return file

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        task = asyncio.current_task()
        files = self._entered.get(task)
        if not files:
            raise RuntimeError("async with block left by a task that did not enter it")
        file = files.pop()
        if not files:
            del self._entered[task]
        await file.close()


class _Mode(NamedTuple):
    """A mode open() takes, as the layers under the wrappers need it."""

    native: str  # for the AsyncFile: "r", "w+", ... (b and t mean nothing there)
    flags: int  # for os.open and openers, as FileIO makes them
    shown: str  # the mode a binary file reports (FileIO's spelling)


def _parse_mode(mode: str) -> tuple[bool, str | None, bool]:
    """Checks ``mode`` as open() does; (binary, its one of r/w/x/a or None,
    "+"). A mode with none of r/w/x/a is refused later, as FileIO does."""
    letters = set(mode)
    if len(letters) != len(mode) or not letters <= _MODE_LETTERS:
        raise ValueError(f"invalid mode: '{mode}'")
    binary = "b" in letters
    if binary and "t" in letters:
        raise ValueError("can't have text and binary mode at once")
    kinds = letters & set("rwxa")
    if len(kinds) > 1:
        raise ValueError("must have exactly one of create/read/write/append mode")
    return binary, kinds.pop() if kinds else None, "+" in letters


def _mode(kind: str, updating: bool) -> _Mode:
    plus = "+" if updating else ""
    access = os.O_RDWR if updating else os.O_RDONLY if kind == "r" else os.O_WRONLY
    creation = {
        "r": 0,
        "w": os.O_CREAT | os.O_TRUNC,
        "x": os.O_CREAT | os.O_EXCL,
        "a": os.O_CREAT | os.O_APPEND,
    }
    return _Mode(kind + plus, access | creation[kind] | os.O_CLOEXEC, _binary_mode(kind + plus))


def _is_number(file: object) -> bool:
    """What open() takes for a number (a descriptor to be) rather than a path."""
    kind = type(file)
    return any(hasattr(kind, name) for name in ("__index__", "__int__", "__float__")) or isinstance(
        file, complex
    )


def _descriptor(file: object) -> int | None:
    """The descriptor a number names, checked as FileIO checks it; None when
    it names none but is a path after all (an os.PathLike number)."""
    try:
        fd = operator.index(file)  # type: ignore[arg-type]
    except TypeError:
        fd = None
    if fd is not None and fd <= 2**31 - 1:
        if fd < 0:
            raise ValueError("negative file descriptor")
        return fd
    os.fspath(file)  # type: ignore[call-overload]  # raises the built-in's TypeError
    return None


def _native_path(path: str | bytes) -> str | None:
    """``path`` as the AsyncFile takes it (str, sent on as UTF-8), or None
    when that would name another file (bytes that are not UTF-8)."""
    try:
        return os.fsencode(path).decode("utf-8")
    except UnicodeDecodeError:
        return None


def _close_abandoned(opening: asyncio.Future[AsyncFile]) -> None:
    """Closes a file whose open completed after its caller stopped waiting."""
    if opening.cancelled() or opening.exception() is not None:
        return
    close_soon(opening.result())


def _close_abandoned_descriptor(opening: asyncio.Future[int]) -> None:
    if opening.cancelled() or opening.exception() is not None:
        return
    fd = opening.result()
    if isinstance(fd, int) and fd >= 0:
        os.close(fd)


async def _open_native(path: str, mode: str, name: object) -> AsyncFile:
    opening = open_async(path, mode)
    try:
        # Shielded: cancelling the caller must not drop a file the worker
        # may open an instant later with nobody left to close it.
        return await asyncio.shield(opening)
    except asyncio.CancelledError:
        opening.add_done_callback(_close_abandoned)
        raise
    except OSError as exc:
        # The system's words and the path as the caller gave it, as open().
        code = exc.errno
        if not code:
            raise
        raise OSError(code, os.strerror(code), name) from None


async def _open_with(opener: Opener, path: str | bytes, flags: int) -> int:
    """Calls ``opener(path, flags)`` on a thread of the loop's executor (an
    open may block); its descriptor, checked as open() checks it."""
    loop = asyncio.get_running_loop()
    calling = loop.run_in_executor(None, opener, path, flags)
    try:
        fd = await asyncio.shield(calling)
    except asyncio.CancelledError:
        calling.add_done_callback(_close_abandoned_descriptor)
        raise
    if not isinstance(fd, int):
        raise TypeError("expected integer from opener")
    if fd < 0:
        raise ValueError(f"opener returned {fd}")
    return fd


def _check_kind(fd: int, name: object, own: bool) -> None:
    """Refuses a descriptor that is not open, or names a directory, as FileIO
    does (closing it when it is ours)."""
    try:
        info = os.fstat(fd)
    except OSError as exc:
        if exc.errno == errno.EBADF:
            raise OSError(exc.errno, exc.strerror) from None
        return  # FileIO lets other fstat failures pass
    if stat.S_ISDIR(info.st_mode):
        if own:
            os.close(fd)
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)


def _check_seekable(raw: AsyncFile) -> None:
    """io reads and writes one file through one buffer only where it has
    positions: refuses reading and writing a pipe, a socket or a terminal
    (unbuffered, they are taken)."""
    try:
        os.lseek(raw.fileno(), 0, os.SEEK_CUR)
    except OSError:
        raise io.UnsupportedOperation("File or stream is not seekable.") from None


async def _adopt(fd: int, mode: _Mode, owns: bool) -> AsyncFile:
    """An AsyncFile on a descriptor, at the descriptor's own position as
    FileIO would read and write there (in append mode: its end)."""
    raw = AsyncFile(fd, mode.native, owns)
    try:
        try:
            position = os.lseek(fd, 0, os.SEEK_END if "a" in mode.native else os.SEEK_CUR)
        except OSError:
            position = 0  # a pipe, a socket, a terminal: no positions
        if position and "a" not in mode.native:
            await raw.seek(position)
    except BaseException:
        close_soon(raw)
        raise
    return raw


@overload
def open(
    file: FileDescriptorOrPath,
    mode: BinaryMode = "rb",
    buffering: int = -1,
    encoding: None = None,
    errors: None = None,
    newline: None = None,
    closefd: bool = True,
    opener: Opener | None = None,
) -> AsyncFileOpener[AsyncBinaryFile]: ...
@overload
def open(
    file: FileDescriptorOrPath,
    mode: TextMode,
    buffering: int = -1,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    closefd: bool = True,
    opener: Opener | None = None,
) -> AsyncFileOpener[AsyncTextFile]: ...
@overload
def open(
    file: FileDescriptorOrPath,
    mode: str,
    buffering: int = -1,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    closefd: bool = True,
    opener: Opener | None = None,
) -> AsyncFileOpener[AsyncBinaryFile | AsyncTextFile]: ...
def open(
    file: FileDescriptorOrPath,
    mode: str = "rb",
    buffering: int = -1,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    closefd: bool = True,
    opener: Opener | None = None,
) -> AsyncFileOpener[Any]:
    """Opens ``file`` off the loop as an :class:`AsyncBinaryFile` when
    ``mode`` has "b", else as an :class:`AsyncTextFile` that decodes with
    ``encoding``, ``errors`` and ``newline``; the arguments are the built-in
    open's, and so are their meaning and errors. Only the default mode
    differs: "rb", not "r".

    The result is awaitable and an async context manager::

        async with quillmoss.open("notes.txt", "r", encoding="utf-8") as f:
            async for line in f:
                ...

    ``file`` is a path (str, bytes or os.PathLike) or a descriptor (adopted;
    closed with the file unless ``closefd`` is False). A path is opened on
    the native worker pool; ``opener`` is called as ``opener(path, flags)``
    on a thread of the loop's executor. ``buffering``: 0 (binary mode only)
    gives the errors of the built-in's unbuffered FileIO; above 1 it is the
    read-ahead's size in bytes; otherwise the ``buffer_size`` setting.

    The arguments are checked at once, before anything is opened, also those
    the built-in open checks only once it has opened the file (encoding,
    newline, unbuffered text), so that a refused call never creates or
    truncates a file. Errors of the open itself (a missing file, a directory)
    are raised where the result is awaited.
    """
    # The built-in's checks, in its order: the arguments' types first.
    if not isinstance(mode, str):
        raise TypeError(f"open() argument 'mode' must be str, not {_type_name(mode)}")
    buffering = _c_int(buffering)
    for argument, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
        if value is not None and not isinstance(value, str):
            raise TypeError(
                f"open() argument '{argument}' must be str or None, not {type(value).__name__}"
            )
    closefd = bool(_c_int(closefd))
    is_number = not isinstance(file, (str, bytes)) and _is_number(file)
    path: str | bytes | None = None if is_number else os.fspath(file)  # type: ignore[arg-type]
    binary, kind, updating = _parse_mode(mode)
    if binary:
        for what, value in (
            ("an encoding", encoding),
            ("an errors", errors),
            ("a newline", newline),
        ):
            if value is not None:
                raise ValueError(f"binary mode doesn't take {what} argument")
        if buffering == 1:
            warnings.warn(
                "line buffering (buffering=1) isn't supported in binary mode, "
                "the default buffer size will be used",
                RuntimeWarning,
                stacklevel=2,
            )
    # FileIO's.
    fd: int | None = None
    if is_number:
        fd = _descriptor(file)
        if fd is None:
            path = os.fspath(file)  # type: ignore[arg-type]
    assert fd is not None or path is not None
    if path is not None and ("\0" in path if isinstance(path, str) else b"\0" in path):
        raise ValueError("embedded null byte")
    if kind is None:
        raise ValueError(
            "Must have exactly one of create/read/write/append mode and at most one plus"
        )
    if fd is None and not closefd:
        raise ValueError("Cannot use closefd=False with file name")
    # Those the built-in makes once the file is open: made here, before it is.
    if buffering == 0 and not binary:
        raise ValueError("can't have unbuffered text I/O")
    if not binary:
        if newline is not None and "\0" in newline:
            raise ValueError("embedded null character")
        if newline not in _NEWLINES:
            raise ValueError(f"illegal newline value: {newline}")
        if encoding is None and sys.flags.warn_default_encoding:
            warnings.warn("'encoding' argument not specified", EncodingWarning, stacklevel=2)
        if encoding == "locale":
            encoding = locale.getencoding()
        encoding = check_text_options(encoding, errors, newline)
    parsed = _mode(kind, updating)
    name = file if fd is not None else path
    chunk = buffering if buffering > 1 else None

    async def opening() -> AsyncBinaryFile | AsyncTextFile:
        raw = await _open_raw(fd, path, parsed, name, closefd, opener)
        try:
            if buffering != 0 and "+" in parsed.native:
                _check_seekable(raw)
            if binary:
                return AsyncBinaryFile(
                    raw, name=name, mode=parsed.shown, buffer_size=chunk, unbuffered=buffering == 0
                )
            return AsyncTextFile(
                raw,
                encoding=encoding,
                errors=errors,
                newline=newline,
                name=name,
                mode=mode,
                buffer_size=chunk,
            )
        except BaseException:
            close_soon(raw)
            raise

    return AsyncFileOpener(opening)


async def _open_raw(
    fd: int | None,
    path: str | bytes | None,
    mode: _Mode,
    name: object,
    closefd: bool,
    opener: Opener | None,
) -> AsyncFile:
    if fd is not None:
        _check_kind(fd, name, own=False)
        return await _adopt(fd, mode, closefd)
    assert path is not None
    native_path = _native_path(path)
    if opener is None and native_path is not None:
        raw = await _open_native(native_path, mode.native, name)
        opened = raw.fileno()
        try:
            # The built-in's descriptors are not inherited by child processes.
            # (The native open refuses a directory itself, on its worker: no
            # fstat here on the loop thread.)
            os.set_inheritable(opened, False)
        except BaseException:
            close_soon(raw)
            raise
        return raw
    if opener is None:
        # Bytes the AsyncFile cannot take: the system's open, off the loop.
        opener = _os_open
    opened = await _open_with(opener, path, mode.flags)
    _check_kind(opened, name, own=True)
    return await _adopt(opened, mode, True)


def _os_open(path: str | bytes, flags: int) -> int:
    return os.open(path, flags, 0o666)
