"""Files as asyncio programs use them: lines, text and ``async with``.

:class:`AsyncBinaryFile` and :class:`AsyncTextFile` hold an
:class:`~quillmoss.AsyncFile` and hand every transfer to it. What they add is
a read-ahead for line reading (one ``read(buffer_size)`` serves many lines),
decoding and encoding in text mode, the async protocols, and the built-in
open's surface: its methods, attributes and errors (class and message), where
the :class:`AsyncFile` has rules of its own. Positions are those of the
underlying file as the caller sees it: bytes read ahead but not handed out yet
are given back before any operation that depends on the position.
"""

from __future__ import annotations

import asyncio
import errno
import io
import operator
import os
from collections.abc import Awaitable, Iterable
from itertools import islice
from types import TracebackType
from typing import TYPE_CHECKING, Any, TypeVar

from quillmoss._cancel_safe import settled
from quillmoss._quillmoss import AsyncFile, get_config, line_step

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, WriteableBuffer

__all__ = ["AsyncBinaryFile"]

_Self = TypeVar("_Self", bound="_AsyncFileWrapper")

# What io says of a closed file: its own methods end the sentence, those that
# ask the file under it (FileIO) do not.
_CLOSED = "I/O operation on closed file."
_CLOSED_RAW = "I/O operation on closed file"

# The whence values io's buffered seek takes: SEEK_DATA and SEEK_HOLE go to
# the system (through os.lseek, off the loop), the others to the AsyncFile.
_SEEK_SYSTEM = tuple(getattr(os, name) for name in ("SEEK_DATA", "SEEK_HOLE") if hasattr(os, name))
_WHENCES = (os.SEEK_SET, os.SEEK_CUR, os.SEEK_END, *_SEEK_SYSTEM)

# Methods that ask the descriptor (FileIO, under every file io makes).
_QUERIES = frozenset({"readable", "writable", "seekable", "isatty", "fileno"})

_OFF_T_MIN, _OFF_T_MAX = -(2**63), 2**63 - 1

# Bytes read at a time when lines are read in turn (iteration, readline(),
# readlines()) and the buffer size is smaller: each read then serves
# thousands of lines, so its await is spread thin. Between two reads the
# loop runs nothing else while the lines are handed out: at 128 KiB that
# stays near half a millisecond, where 256 KiB made the loop's lag reach
# one, for no more lines a second.
LINE_CHUNK = 1 << 17
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1


def _optional_size(size: int | None) -> int:
    """A size that may be None, taken as io takes it (None: -1)."""
    if size is None:
        return -1
    try:
        return operator.index(size)
    except TypeError:
        raise TypeError(
            f"argument should be integer or None, not '{type(size).__name__}'"
        ) from None


def _type_name(value: object) -> str:
    """How the built-ins' argument errors name a value's type."""
    return "None" if value is None else type(value).__name__


def _c_int(value: object) -> int:
    """``value`` as a C int, with the errors of the built-ins' int arguments."""
    number = operator.index(value)  # type: ignore[arg-type]
    if not _INT_MIN <= number <= _INT_MAX:
        raise OverflowError("Python int too large to convert to C int")
    return number


def _chunk_size(buffer_size: int | None) -> int:
    size = get_config()["buffer_size"] if buffer_size is None else operator.index(buffer_size)
    if size < 1:
        raise ValueError("buffer_size must be at least 1")
    return size


def _split_keeping_ends(data: bytes) -> list[bytes]:
    """The lines of ``data``, each with its b"\\n"; the last one has none
    when ``data`` does not end with one."""
    if b"\r" not in data:
        # bytes.splitlines ends lines at b"\r" too: without any it splits
        # where split(b"\n") does, keeping the ends in the same pass.
        return data.splitlines(True)
    parts = data.split(b"\n")
    last = parts.pop()
    lines = [part + b"\n" for part in parts]
    if last:
        lines.append(last)
    return lines


def _einval() -> OSError:
    return OSError(errno.EINVAL, os.strerror(errno.EINVAL))


def close_soon(raw: AsyncFile) -> None:
    """Closes ``raw`` without waiting for it here: its descriptor is closed
    off the loop thread, once the operations before the close ended."""
    pending = raw.close()
    if pending is not None:
        pending.add_done_callback(_retrieve)


def _retrieve(done: asyncio.Future[None]) -> None:
    if not done.cancelled():
        done.exception()


class _SystemErrors:
    """Gives a failed transfer the built-in's error: the AsyncFile says
    "I/O operation failed" where io says what the system says for the errno,
    and refuses a position before the start where the system (and so io)
    fails with EINVAL."""

    __slots__ = ()

    def __enter__(self) -> None:
        return None

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        if isinstance(exc, OSError):
            code = exc.errno
            if code and exc.filename is None and exc.strerror != os.strerror(code):
                raise OSError(code, os.strerror(code)) from None
        elif isinstance(exc, ValueError):
            # The AsyncFile reports EINVAL as ValueError(errno, message) (a
            # truncate of a pipe, a write past the largest offset): io says
            # OSError.
            einval = len(exc.args) == 2 and exc.args[0] == errno.EINVAL
            if einval or str(exc).startswith("negative seek position"):
                raise _einval() from None


_system_errors = _SystemErrors()

_Outcome = TypeVar("_Outcome")


def _system_error(item: _Outcome) -> _Outcome | OSError:
    """One item of a batch, its error given the built-in's message as
    _SystemErrors gives a single transfer's."""
    if (
        isinstance(item, OSError)
        and item.errno
        and item.filename is None
        and item.strerror != os.strerror(item.errno)
    ):
        return OSError(item.errno, os.strerror(item.errno))
    return item


def _mode_access(mode: str) -> tuple[bool, bool]:
    """Whether a file opened with ``mode`` (any mode open() takes) reads and
    writes."""
    updating = "+" in mode
    return "r" in mode or updating, "r" not in mode or updating


def _binary_mode(mode: str) -> str:
    """How FileIO spells ``mode`` (any mode open() takes): "rb+" for "r+b",
    "w+" or "+w", "ab" for "a" or "at", and so on."""
    plus = "+" if "+" in mode else ""
    for kind in "xa":
        if kind in mode:
            return kind + "b" + plus
    if "r" in mode or plus:
        return "rb" + plus
    return "wb"


class _AsyncFileWrapper:
    """What both wrappers share: the file they hold, the checks for a closed
    file and for operations the mode does not allow, closing, the async
    context manager and the methods built on others (readlines, writelines).

    ``readable()``, ``writable()``, ``seekable()``, ``isatty()`` and
    ``fileno()`` are plain methods: they ask the descriptor's kind, which
    never blocks. Everything that transfers data is a coroutine.
    """

    def __init__(self, raw: AsyncFile, *, name: object, mode: str, buffer_size: int | None) -> None:
        self._raw = raw
        self._name = name
        self._mode = mode
        self._readable, self._writable = _mode_access(mode)
        self._chunk = _chunk_size(buffer_size)
        self._closed = False
        # close() was called: operations issued after it are refused at once,
        # as on a closed file, while those issued before it still run.
        self._closing = False
        # Settled when the first close() ends: a later close() waits for it.
        self._close_done: asyncio.Future[None] | None = None
        self._seekable: bool | None = None
        # A text file's binary file, on the same AsyncFile; closing either
        # closes both.
        self._buffer: AsyncBinaryFile | None = None
        # Operations that use the read-ahead take turns; each still submits
        # its transfer before the next one starts, so order is kept.
        self._lock = asyncio.Lock()
        # How long close() waits for the operations before it: the file's own
        # close then cancels what is still pending.
        self._close_timeout = get_config()["close_timeout_ms"] / 1000

    @property
    def raw(self) -> AsyncFile:
        """The :class:`AsyncFile` every transfer goes through."""
        return self._raw

    @property
    def name(self) -> object:
        """The file as given to open: the path (str or bytes, as given,
        a path-like object as its ``os.fspath()``) or the descriptor."""
        return self._name

    @property
    def mode(self) -> str:
        """As the built-in open's file reports it: the mode as given in
        text mode, in binary mode FileIO's spelling ("rb+" for "r+b" and
        for "w+b")."""
        return self._mode

    @property
    def buffer_size(self) -> int:
        """Bytes asked for by each read-ahead."""
        return self._chunk

    @property
    def closed(self) -> bool:
        """True once :meth:`close` was called (on a text file, or on the
        binary file under it)."""
        return self._closed or self._closing or (self._buffer is not None and self._buffer.closed)

    # --- the checks, with io's messages

    def _closed_message(self, operation: str) -> str:
        return _CLOSED_RAW if operation in _QUERIES else _CLOSED

    def _unsupported_message(self, operation: str, writing: bool) -> str:
        # TextIOWrapper's: truncate is left to its binary file, which names it.
        if operation == "truncate":
            return "truncate"
        return "not writable" if writing else "not readable"

    def _check_open(self, operation: str) -> None:
        if self.closed:
            raise ValueError(self._closed_message(operation))

    def _check_readable(self, operation: str) -> None:
        """io.UnsupportedOperation for a read on a file not open for reading
        (the closed check was made when the operation was issued)."""
        if not self._readable:
            raise io.UnsupportedOperation(self._unsupported_message(operation, False))

    def _check_writable(self, operation: str) -> None:
        """io.UnsupportedOperation for a write on a file not open for
        writing (the closed check was made when the operation was issued)."""
        if not self._writable:
            raise io.UnsupportedOperation(self._unsupported_message(operation, True))

    def _ready(self, operation: str, *, reading: bool = False, writing: bool = False) -> None:
        """Refuses ``operation`` on a closed file, then one the mode does not
        allow, as io does: ValueError, then io.UnsupportedOperation."""
        self._check_open(operation)
        if (reading and not self._readable) or (writing and not self._writable):
            raise io.UnsupportedOperation(self._unsupported_message(operation, writing))

    # --- what the descriptor is

    def readable(self) -> bool:
        """Whether the mode reads."""
        if not self._readable and not self._raw_errors():
            return False  # io's buffered writers answer without looking
        self._check_open("readable")
        return self._readable

    def writable(self) -> bool:
        """Whether the mode writes."""
        if not self._writable and not self._raw_errors():
            return False
        self._check_open("writable")
        return self._writable

    def seekable(self) -> bool:
        """Whether the file has positions (False for pipes, sockets, ttys)."""
        self._check_open("seekable")
        return self._has_positions()

    def _has_positions(self) -> bool:
        """seekable() without its check: an operation issued before a close
        still runs once the file is marked closed."""
        if self._seekable is None:
            try:
                os.lseek(self._raw.fileno(), 0, os.SEEK_CUR)
            except OSError:
                self._seekable = False
            else:
                self._seekable = True
        return self._seekable

    def _check_positions(self, *, seeking: bool) -> None:
        """A pipe, a socket or a terminal has no position: the system's lseek
        fails with ESPIPE, and so does io, but a buffered seek refuses first."""
        if self.seekable():
            return
        if seeking and not getattr(self, "_unbuffered", False):
            raise io.UnsupportedOperation("File or stream is not seekable.")
        raise OSError(errno.ESPIPE, os.strerror(errno.ESPIPE))

    def isatty(self) -> bool:
        """Whether the file is a terminal."""
        self._check_open("isatty")
        return os.isatty(self._raw.fileno())

    def fileno(self) -> int:
        """The descriptor (for one lent to open with ``closefd=False``, the
        caller's number)."""
        self._check_open("fileno")
        return self._raw.fileno()

    def _raw_errors(self) -> bool:
        """True when errors are FileIO's (unbuffered binary) rather than those
        of io's buffered and text files."""
        return False

    # --- closing

    async def flush(self) -> None:
        """Returns once the data written is on disk (a file that does not
        write has nothing to flush)."""
        self._check_open("flush")
        await self._flush_now()

    async def _flush_now(self) -> None:
        """flush() once its checks are made (at the call)."""
        if self._writable:
            with _system_errors:
                await self._raw.flush()

    def _drop_read_ahead(self) -> None:
        raise NotImplementedError

    async def close(self) -> None:
        """Closes the file once the operations issued before it are done
        (as the built-in's close waits for a read in another thread); closing
        again waits for the first close to end."""
        if self._close_done is not None:
            await asyncio.shield(self._close_done)
            return
        if self._closed or self._closing:
            return
        self._closing = True
        self._close_done = asyncio.get_running_loop().create_future()
        try:
            locked = await self._take_turn_for_close()
            try:
                await self._close_now()
            finally:
                if locked:
                    self._lock.release()
        finally:
            if not self._closed:
                # Cancelled while the operations before it ran: the file
                # closes all the same.
                self._closed = True
                self._drop_read_ahead()
                close_soon(self._raw)
            self._close_done.set_result(None)

    async def _take_turn_for_close(self) -> bool:
        """Waits for the operations before the close, at most the close
        timeout; False when they still run (a read waiting on an idle pipe):
        the file's close then cancels them."""
        acquiring: asyncio.Future[bool] = asyncio.ensure_future(self._lock.acquire())
        try:
            done, _ = await asyncio.wait({acquiring}, timeout=self._close_timeout)
        except BaseException:
            self._give_up_turn(acquiring)
            raise
        if done:
            return True
        self._give_up_turn(acquiring)
        return False

    def _give_up_turn(self, acquiring: asyncio.Future[bool]) -> None:
        """Stops waiting for the lock; a turn that came meanwhile is passed on."""
        acquiring.cancel()

        def release_if_taken(done: asyncio.Future[bool]) -> None:
            if not done.cancelled() and done.exception() is None:
                self._lock.release()

        acquiring.add_done_callback(release_if_taken)

    async def _close_now(self) -> None:
        self._closed = True
        self._drop_read_ahead()
        if self._buffer is not None:
            await self._buffer.close()
            return
        pending = self._raw.close()
        # Only a file never used on a loop closes without a future.
        if pending is not None:
            await pending

    async def __aenter__(self: _Self) -> _Self:
        self._check_open("__aenter__")
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.close()

    # --- built on the others

    async def _truncate_here(self, size: int | None) -> int:
        """truncate() once the read-ahead is given back (with the lock held):
        sets the size and leaves the position where it was, past the new end
        or not; the new size."""
        position = await self._raw.tell()
        if size is None:
            size = position
        else:
            size = operator.index(size)
            if not _OFF_T_MIN <= size <= _OFF_T_MAX:
                raise OverflowError("Python int too large to convert to C long")
            if size < 0:
                raise _einval()
        with _system_errors:
            await self._raw.truncate(size)
        if position > size:
            # The AsyncFile brings the position back to the end; io does not.
            await self._raw.seek(position)
        return size

    # What writelines() is made of.
    async def write(self, data: Any) -> int:
        raise NotImplementedError

    async def writelines(self, lines: Iterable[ReadableBuffer] | Iterable[str]) -> None:
        """Writes each of ``lines`` (no line ends are added), as one write:
        an operation issued after this one finds all of them written."""
        self._check_open("writelines")
        pieces: list[Any] = []
        refused: TypeError | ValueError | None = None
        for line in lines:
            try:
                self._check_item(line)
            except (TypeError, UnicodeEncodeError) as error:
                # As io's: what came before the bad item is written, then
                # the item's error is raised.
                refused = error
                break
            pieces.append(line)
        if pieces:
            joined = "".join(pieces) if isinstance(pieces[0], str) else b"".join(pieces)
            await self.write(joined)
        if refused is not None:
            raise refused

    def _check_item(self, line: Any) -> None:
        """Raises what write() would raise for an item it refuses before
        writing (TypeError; in text mode also UnicodeEncodeError)."""
        raise NotImplementedError

    def __repr__(self) -> str:
        state = " closed" if self.closed else ""
        return f"<{type(self).__name__} name={self._name!r} mode={self._mode!r}{state}>"


# io's buffered binary files name the operation when the file is closed.
_BUFFERED_CLOSED = {
    "read": "read of closed file",
    "read1": "read of closed file",
    "peek": "peek of closed file",
    "readline": "readline of closed file",
    "readinto": "readinto of closed file",
    "readinto1": "readinto of closed file",
    "write": "write to closed file",
    "seek": "seek of closed file",
    "truncate": "truncate of closed file",
    "tell": _CLOSED_RAW,
    "readable": _CLOSED_RAW,
    "writable": _CLOSED_RAW,
    "seekable": _CLOSED_RAW,
    "isatty": _CLOSED_RAW,
    "fileno": _CLOSED_RAW,
}
# What io's buffered writers call a read they cannot make.
_READ_NAMES = {"readinto": "read", "readinto1": "read1", "readall": "read", "readline": "read"}
# FileIO's methods end without a full stop, those it has from IOBase with one.
_IOBASE_OWN = frozenset({"readlines", "writelines", "flush", "__aiter__", "__aenter__"})


class AsyncBinaryFile(_AsyncFileWrapper):
    """A binary file over an :class:`AsyncFile`, with the surface of the
    built-in open's binary files.

    ``readline()`` with a limit and ``peek()`` read ahead in chunks of
    ``buffer_size`` bytes (by default the ``buffer_size`` setting when the
    file is made); whole lines (``async for``, ``readline()``,
    ``readlines()``) in chunks of at least ``LINE_CHUNK`` bytes, split in one
    go. The reads hand out read-ahead bytes first.
    ``tell()`` reports the position as the caller sees it, and every
    operation that depends on the position gives the read-ahead back first.

    ``mode`` says what the file may do, as the mode given to open (the
    AsyncFile's own mode is not asked): reading a file whose mode does not
    read, or writing one whose does not write, raises io.UnsupportedOperation
    without touching the file. Errors are those of the built-in open's
    buffered files (BufferedReader, BufferedWriter, BufferedRandom), or of
    FileIO with ``unbuffered`` (what open gives for ``buffering=0``).
    Unbuffered, ``read(size)`` makes one transfer; buffered, it reads on
    until ``size`` bytes or the end (the difference shows on pipes).
    """

    def __init__(
        self,
        raw: AsyncFile,
        *,
        name: object = None,
        mode: str = "rb",
        buffer_size: int | None = None,
        unbuffered: bool = False,
    ) -> None:
        super().__init__(raw, name=name, mode=mode, buffer_size=buffer_size)
        self._unbuffered = unbuffered
        # Bytes read from the file but not handed out: the file's own
        # position is this many bytes past the caller's (once settled).
        self._ahead = bytearray()
        # The complete lines at the front of _ahead, split in one go so that
        # iteration hands each out without a turn of the lock or a search:
        # _lines[_line_at:] are still to come. Handing a line out does not
        # touch _ahead; the operations that use _ahead settle it first
        # (drop the bytes of the lines handed out since _settled_at).
        self._lines: list[bytes] = []
        self._line_at = 0
        self._settled_at = 0
        # Lines have been read on from one chunk to the next with nothing
        # in between: the next chunk is a large one. After a seek or a write
        # (the read-ahead given back) it is buffer_size again, so that a
        # program that moves about between lines does not read a large
        # chunk for each line.
        self._lines_run_on = False

    def _raw_errors(self) -> bool:
        return self._unbuffered

    def _closed_message(self, operation: str) -> str:
        if self._unbuffered:
            return _CLOSED if operation in _IOBASE_OWN else _CLOSED_RAW
        if operation == "flush" and self._writable:
            return "flush of closed file"
        return _BUFFERED_CLOSED.get(operation, _CLOSED)

    def _unsupported_message(self, operation: str, writing: bool) -> str:
        if self._unbuffered:
            return "File not open for writing" if writing else "File not open for reading"
        return operation

    def _check_reads(self, operation: str) -> None:
        """The checks of a read: a buffered writer refuses it before it looks
        at anything else (and names the read or read1 it cannot make), FileIO
        after it checked it is open."""
        if self._unbuffered:
            self._ready(operation, reading=True)
            return
        if not self._readable:
            raise io.UnsupportedOperation(_READ_NAMES.get(operation, operation))
        self._check_open(operation)

    def _check_writes(self) -> None:
        if self._unbuffered:
            self._ready("write", writing=True)
            return
        if not self._writable:
            raise io.UnsupportedOperation("write")
        self._check_open("write")

    def _drop_read_ahead(self) -> None:
        self._ahead.clear()
        self._drop_lines()
        self._lines_run_on = False

    def _drop_lines(self) -> None:
        self._lines = []
        self._line_at = self._settled_at = 0

    def _settle(self) -> None:
        """Drops from _ahead the lines handed out since it was last settled:
        every operation that uses _ahead calls this first."""
        at = self._line_at
        if at > self._settled_at:
            del self._ahead[: sum(map(len, islice(self._lines, self._settled_at, at)))]
            self._settled_at = at

    def _lines_taken(self, count: int) -> None:
        """``count`` bytes were taken off the front of a settled _ahead:
        the split lines they covered are handed out, and a line they cut
        keeps its rest."""
        lines = self._lines
        at = self._line_at
        while count and at < len(lines):
            size = len(lines[at])
            if size > count:
                lines[at] = lines[at][count:]
                break
            count -= size
            at += 1
        self._line_at = self._settled_at = at

    def _take(self, count: int) -> bytes:
        """The first ``count`` bytes of a settled _ahead, taken off it."""
        ahead = self._ahead
        data = bytes(ahead[:count])
        del ahead[:count]
        self._lines_taken(count)
        return data

    def _put_back(self, data: bytes | memoryview) -> None:
        """Bytes read before a cancel go back ahead of the read-ahead: the
        next read gets them (a stream cannot give them again)."""
        self._settle()
        self._drop_lines()
        self._ahead[:0] = data

    def _direct(self) -> bool:
        """True when an operation may go straight to the file: nothing read
        ahead and no operation waiting on the read-ahead."""
        return not self._ahead and not self._lock.locked()

    async def _give_back(self) -> None:
        """Moves the file's position back to the caller's (with the lock held)."""
        self._settle()
        self._drop_lines()
        self._lines_run_on = False
        if self._ahead:
            await self._raw.seek(-len(self._ahead), 1)
            self._ahead.clear()

    async def _read_on(self, data: bytes, size: int) -> bytes:
        """Buffered reads end at ``size`` bytes or at the end of the file, not
        at a short transfer (a pipe's): reads on after ``data``."""
        parts = [data]
        count = len(data)
        try:
            while count < size:
                with _system_errors:
                    more = await self._read_keeping(size - count)
                if not more:
                    break
                parts.append(more)
                count += len(more)
        except asyncio.CancelledError:
            self._put_back(b"".join(parts))
            raise
        return b"".join(parts)

    async def read(self, size: int | None = -1) -> bytes:
        """Up to ``size`` bytes from the position (read-ahead first); ``None``
        or -1 reads to the end of the file."""
        if not self._unbuffered and not self._readable:
            raise io.UnsupportedOperation("read")
        size = _optional_size(size)
        if self._unbuffered:
            self._ready("read", reading=True)
            if size < 0:
                size = -1
        else:
            if size < -1:
                raise ValueError("read length must be non-negative or -1")
            self._check_open("read")
        if size == 0:
            return b""
        if self._direct():
            with _system_errors:
                data = await self._read_keeping(size)
            if 0 < len(data) < size and not self._unbuffered:
                data = await self._read_on(data, size)
            return data
        async with self._lock:
            self._settle()
            ahead = self._ahead
            if 0 <= size <= len(ahead):
                return self._take(size)
            with _system_errors:
                rest = await self._read_keeping(size - len(ahead) if size >= 0 else -1)
            data = bytes(ahead) + rest
            self._drop_read_ahead()
            if rest and len(data) < size and not self._unbuffered:
                data = await self._read_on(data, size)
            return data

    async def readall(self) -> bytes:
        """The bytes from the position to the end of the file."""
        if self._unbuffered:
            # FileIO reads without asking the mode: a write-only file fails
            # in the system (EBADF).
            self._check_open("readall")
        else:
            self._check_reads("read")
        if self._direct():
            with _system_errors:
                return await self._read_keeping(-1)
        async with self._lock:
            self._settle()
            with _system_errors:
                rest = await self._read_keeping(-1)
            data = bytes(self._ahead) + rest
            self._drop_read_ahead()
            return data

    async def read1(self, size: int = -1) -> bytes:
        """Up to ``size`` bytes with at most one transfer: the read-ahead's
        bytes if there are any, else one read of ``size`` (negative:
        ``buffer_size``) bytes."""
        if not self._unbuffered and not self._readable:
            raise io.UnsupportedOperation("read1")
        size = operator.index(size)
        self._check_reads("read1")
        if size < 0:
            size = self._chunk
        if size == 0:
            return b""
        async with self._lock:
            self._settle()
            if self._ahead:
                return self._take(min(size, len(self._ahead)))
            with _system_errors:
                return await self._read_keeping(size)

    async def peek(self, size: int = 0) -> bytes:
        """The bytes at the position, without moving it: what is read ahead,
        or one chunk read ahead now; b"" at the end of the file."""
        operator.index(size)
        self._check_reads("peek")
        async with self._lock:
            self._settle()
            if not self._ahead:
                with _system_errors:
                    self._ahead += await self._read_ahead(self._chunk)
            return bytes(self._ahead)

    async def _read_ahead(self, size: int) -> bytes:
        """One read of up to ``size`` bytes for the read-ahead (turn held).
        On a file with positions a read cancelled while it runs has moved
        the position already: its bytes join the read-ahead before the
        cancellation goes on, so the next operation takes them and no line
        is lost. (A stream's read not yet ended is cancelled: the stream
        gives its bytes to its next read, and a quiet one may never end.)"""
        reading = self._raw.read(size)
        if not self._has_positions():
            return await self._keeping(reading)
        try:
            return await asyncio.shield(reading)
        except asyncio.CancelledError:
            data = await settled(reading)
            if data:
                self._ahead += data
            raise

    async def _read_keeping(self, size: int) -> bytes:
        """``raw.read(size)``, its bytes kept as read-ahead when the caller is
        cancelled after the read ended."""
        return await self._keeping(self._raw.read(size))

    async def _keeping(self, reading: asyncio.Future[bytes]) -> bytes:
        """Awaits ``reading``. A task cancelled after the read ended (its
        result arrived, the task had not yet resumed) would drop bytes the
        file or stream has already moved past: they join the read-ahead,
        where the next operation takes them. A read cancelled before it
        ended is the raw file's to give back (a stream's bytes go to its
        next read)."""
        try:
            return await reading
        except asyncio.CancelledError:
            if reading.done() and not reading.cancelled() and reading.exception() is None:
                self._ahead += reading.result()
            raise

    async def readline(self, size: int | None = -1) -> bytes:
        """The next line, with its b"\\n"; at most ``size`` bytes when
        ``size`` is not negative; b"" at the end of the file."""
        limit = _optional_size(size)
        if not self._may_read_lines(limit):
            # As io's writer, even closed: a line of at most 0 bytes is
            # never read.
            return b""
        async with self._lock:
            if limit < 0:
                return await self._next_line_locked()
            return await self._readline_locked(limit)

    def _may_read_lines(self, limit: int) -> bool:
        """Refuses line reads as io does; False for the one case io lets
        through without reading (a zero limit on a file not for reading)."""
        if self._unbuffered:
            self._ready("readline", reading=True)
        elif not self._readable:
            if limit == 0:
                return False
            raise io.UnsupportedOperation("read")
        else:
            self._check_open("readline")
        return True

    async def _readline_locked(self, limit: int) -> bytes:
        """readline(limit) with the lock held, searching _ahead as it goes:
        for a line cut at ``limit``."""
        self._settle()
        ahead = self._ahead
        searched = 0
        while True:
            end = ahead.find(b"\n", searched)
            if end >= 0:
                end += 1
                break
            if 0 <= limit <= len(ahead):
                end = limit
                break
            searched = len(ahead)
            with _system_errors:
                chunk = await self._read_ahead(self._chunk)
            if not chunk:
                end = len(ahead)
                break
            ahead += chunk
        if 0 <= limit < end:
            end = limit
        return self._take(end)

    async def _next_line_locked(self) -> bytes:
        """The next whole line with the lock held, from the split lines
        (splitting the next ones first when they are all handed out);
        b"" at the end of the file."""
        at = self._line_at
        if at >= len(self._lines):
            if not await self._split_lines():
                # The end of the file: what is left has no b"\n".
                return self._take(len(self._ahead))
            at = 0
        self._line_at = at + 1
        return self._lines[at]

    async def _split_lines(self) -> bool:
        """Once the split lines are all handed out: splits the complete
        lines in _ahead into _lines, reading on (in large chunks) until
        there is one; False at the end of the file, with none."""
        self._settle()
        self._drop_lines()
        ahead = self._ahead
        if b"\n" in ahead:
            # Left by other operations: split them where they are.
            lines = _split_keeping_ends(bytes(ahead))
        else:
            size = max(self._chunk, LINE_CHUNK) if self._lines_run_on else self._chunk
            self._lines_run_on = True
            while True:
                with _system_errors:
                    chunk = await self._read_ahead(size)
                if not chunk:
                    return False
                ahead += chunk
                if b"\n" in chunk:
                    break
            # Only the last chunk is split; the line it ends began before it.
            lines = _split_keeping_ends(chunk)
            if len(ahead) > len(chunk):
                lines[0] = bytes(ahead[: len(ahead) - len(chunk)]) + lines[0]
        if not lines[-1].endswith(b"\n"):
            lines.pop()  # stays in _ahead, for the next chunk to end
        self._lines = lines
        return True

    async def readlines(self, hint: int | None = -1) -> list[bytes]:
        """The lines to the end of the file; with a positive ``hint``, no
        more lines once their total size exceeds it. Read in one turn: an
        operation issued after this one starts after the last line."""
        limit = _optional_size(hint)
        self._check_open("readlines")
        self._may_read_lines(-1)
        lines: list[bytes] = []
        total = 0
        async with self._lock:
            while line := await self._next_line_locked():
                lines.append(line)
                total += len(line)
                if 0 < limit < total:
                    break
        return lines

    def __aiter__(self) -> AsyncBinaryFile:
        self._check_open("__aiter__")
        return self

    if TYPE_CHECKING:

        def __anext__(self) -> Awaitable[bytes]: ...

    async def _next_line_slow(self) -> bytes:
        """The `async for` step. The class's __anext__ is its native
        form (line_step): it hands out a ready line without a coroutine, and
        calls this for everything else."""
        at = self._line_at
        # A split line is handed out at once, without a turn of the lock,
        # unless an operation waits for its turn (issued before this one, it
        # goes first) or close() was called.
        if at < len(self._lines) and not self._closing and not self._lock._waiters:
            self._line_at = at + 1
            return self._lines[at]
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    @staticmethod
    def _target(buf: WriteableBuffer) -> memoryview:
        try:
            view = memoryview(buf)
        except TypeError:
            view = None
        if view is None or view.readonly:
            raise TypeError(
                f"readinto() argument must be read-write bytes-like object, not {_type_name(buf)}"
            )
        return view.cast("B")

    async def _readinto(self, buf: WriteableBuffer, whole: bool) -> int:
        with self._target(buf) as view:
            if self._direct():
                return await self._fill(view, 0, whole)
            async with self._lock:
                # Read-ahead first, as read() hands it out.
                self._settle()
                ahead = self._ahead
                count = min(len(ahead), len(view))
                if count:
                    view[:count] = ahead[:count]
                    del ahead[:count]
                    self._lines_taken(count)
                    if not whole:
                        return count
                return await self._fill(view, count, whole)

    async def _fill(self, view: memoryview, count: int, whole: bool) -> int:
        """Reads into view[count:] with one transfer, or, for a buffered
        readinto(), on until it is full or the file ends."""
        again = whole and not self._unbuffered
        try:
            while count < len(view):
                with _system_errors:
                    more: int = await self._raw.readinto(view[count:])
                count += more
                if not (more and again):
                    break
        except asyncio.CancelledError:
            # What was read already is the next read's, as in _read_on.
            self._put_back(view[:count])
            raise
        return count

    async def readinto(self, buf: WriteableBuffer) -> int:
        """Reads into ``buf`` (read-ahead first); the count read."""
        self._target(buf).release()
        self._check_reads("readinto")
        return await self._readinto(buf, True)

    async def readinto1(self, buf: WriteableBuffer) -> int:
        """Reads into ``buf`` with at most one transfer, as :meth:`read1`."""
        self._target(buf).release()
        self._check_reads("readinto1")
        return await self._readinto(buf, False)

    async def read_at(self, offset: int, size: int = -1) -> bytes:
        """Bytes at ``offset``; the position does not move."""
        self._check_reads("read")
        with _system_errors:
            return await self._raw.read_at(offset, size)

    def _check_item(self, line: Any) -> None:
        if not self._unbuffered and not self._writable:
            raise io.UnsupportedOperation("write")
        self._data(line)

    @staticmethod
    def _data(data: ReadableBuffer) -> None:
        try:
            memoryview(data).release()
        except TypeError:
            raise TypeError(
                f"a bytes-like object is required, not '{type(data).__name__}'"
            ) from None

    async def write(self, data: ReadableBuffer) -> int:
        """Writes at the position (at the end in append mode); the count of
        bytes written."""
        if not self._unbuffered and not self._writable:
            raise io.UnsupportedOperation("write")
        self._data(data)
        self._check_writes()
        if self._direct():
            with _system_errors:
                return await self._raw.write(data)
        async with self._lock:
            await self._give_back()
            # Submitted in turn; the transfer itself need not hold the turn.
            written = self._raw.write(data)
        with _system_errors:
            return await written

    async def write_at(self, offset: int, data: ReadableBuffer) -> int:
        """Writes at ``offset``; the position does not move."""
        if not self._unbuffered and not self._writable:
            raise io.UnsupportedOperation("write")
        self._data(data)
        self._check_writes()
        if self._direct():
            with _system_errors:
                return await self._raw.write_at(offset, data)
        async with self._lock:
            # The write may land in bytes read ahead: read them again later.
            await self._give_back()
            written = self._raw.write_at(offset, data)
        with _system_errors:
            return await written

    async def read_many(self, requests: Iterable[tuple[int, int]]) -> list[bytes | OSError]:
        """Many ranges at once (``AsyncFile.read_many``): a list with each
        ``(offset, size)`` pair's bytes, or that read's error in its place;
        the position does not move."""
        self._check_reads("read")
        with _system_errors:
            outcomes = await self._raw.read_many(requests)
        return [_system_error(item) for item in outcomes]

    async def readinto_many(
        self, requests: Iterable[tuple[int, WriteableBuffer]]
    ) -> list[int | OSError]:
        """Reads into many buffers at once (``AsyncFile.readinto_many``): a
        list with the count read into each ``(offset, buffer)`` pair's
        buffer, or that read's error in its place."""
        self._check_reads("readinto")
        with _system_errors:
            outcomes = await self._raw.readinto_many(requests)
        return [_system_error(item) for item in outcomes]

    async def write_many(
        self, requests: Iterable[tuple[int, ReadableBuffer]]
    ) -> list[int | OSError]:
        """Many writes at once (``AsyncFile.write_many``): a list with the
        count each ``(offset, data)`` pair wrote, or that write's error in
        its place; the position does not move."""
        if not self._unbuffered and not self._writable:
            raise io.UnsupportedOperation("write")
        self._check_writes()
        if self._direct():
            with _system_errors:
                outcomes = await self._raw.write_many(requests)
        else:
            async with self._lock:
                # The writes may land in bytes read ahead: read them again later.
                await self._give_back()
                writing = self._raw.write_many(requests)
            with _system_errors:
                outcomes = await writing
        return [_system_error(item) for item in outcomes]

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Moves the position (whence 0: from the start, 1: from the
        position, 2: from the end, and the system's SEEK_DATA and SEEK_HOLE);
        the new position. A position before the start fails with OSError
        (EINVAL), as the system's lseek."""
        whence = _c_int(whence)
        if self._unbuffered:
            self._check_open("seek")
            offset = operator.index(offset)
            if not _OFF_T_MIN <= offset <= _OFF_T_MAX:
                raise OverflowError("Python int too large to convert to C long")
            if whence not in _WHENCES:
                raise _einval()
        else:
            if whence not in _WHENCES:
                raise ValueError(f"whence value {whence} unsupported")
            self._check_open("seek")
            offset = operator.index(offset)
            if not _OFF_T_MIN <= offset <= _OFF_T_MAX:
                raise ValueError("cannot fit 'int' into an offset-sized integer")
        if whence == os.SEEK_SET and offset < 0:
            raise _einval()
        self._check_positions(seeking=True)
        async with self._lock:
            await self._give_back()
            if whence in _SEEK_SYSTEM:
                return await self._seek_system(offset, whence)
            with _system_errors:
                return await self._raw.seek(offset, whence)

    async def _seek_system(self, offset: int, whence: int) -> int:
        # Only the system knows where data and holes are: ask it (off the
        # loop) once the operations before this one are done, then move there.
        await self._raw.tell()
        loop = asyncio.get_running_loop()
        position = await loop.run_in_executor(None, os.lseek, self._raw.fileno(), offset, whence)
        return await self._raw.seek(position)

    async def tell(self) -> int:
        """The position of the next byte the caller gets."""
        self._check_open("tell")
        self._check_positions(seeking=False)
        if self._direct():
            return await self._raw.tell()
        async with self._lock:
            self._settle()
            return await self._raw.tell() - len(self._ahead)

    async def truncate(self, size: int | None = None) -> int:
        """Sets the file's size to ``size`` bytes (None: the position); the
        position does not move, even when the new end is before it. The new
        size."""
        if self._unbuffered:
            self._ready("truncate", writing=True)
        else:
            self._check_open("truncate")
            if not self._writable:
                raise io.UnsupportedOperation("truncate")
        async with self._lock:
            await self._give_back()
            return await self._truncate_here(size)


# The `async for` step in native code: a ready line without a coroutine.
AsyncBinaryFile.__anext__ = line_step(AsyncBinaryFile, "indexed")  # type: ignore[method-assign]
