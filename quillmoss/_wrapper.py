"""Files as asyncio programs use them: lines, text and ``async with``.

:class:`AsyncBinaryFile` and :class:`AsyncTextFile` hold an
:class:`~quillmoss.AsyncFile` and hand every transfer to it. What they add is
a read-ahead for line reading (one ``read(buffer_size)`` serves many lines),
decoding and encoding in text mode, and the async protocols. Positions are
those of the underlying file as the caller sees it: bytes read ahead but not
handed out yet are given back before any operation that depends on the
position.
"""

from __future__ import annotations

import asyncio
import operator
from types import TracebackType
from typing import TYPE_CHECKING, TypeVar

from quillmoss._quillmoss import AsyncFile, get_config

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, WriteableBuffer

__all__ = ["AsyncBinaryFile"]

_Self = TypeVar("_Self", bound="_AsyncFileWrapper")


def _size_limit(size: int | None) -> int:
    return -1 if size is None else operator.index(size)


def _chunk_size(buffer_size: int | None) -> int:
    size = get_config()["buffer_size"] if buffer_size is None else operator.index(buffer_size)
    if size < 1:
        raise ValueError("buffer_size must be at least 1")
    return size


class _AsyncFileWrapper:
    """What both wrappers share: the file they hold, closing, the async
    context manager and line iteration."""

    def __init__(self, raw: AsyncFile, *, name: str | None, mode: str, buffer_size: int | None) -> None:
        self._raw = raw
        self._name = name
        self._mode = mode
        self._chunk = _chunk_size(buffer_size)
        self._closed = False
        # Operations that use the read-ahead take turns; each still submits
        # its transfer before the next one starts, so order is kept.
        self._lock = asyncio.Lock()

    @property
    def raw(self) -> AsyncFile:
        """The :class:`AsyncFile` every transfer goes through."""
        return self._raw

    @property
    def name(self) -> str | None:
        """The path the file was opened with."""
        return self._name

    @property
    def mode(self) -> str:
        return self._mode

    @property
    def buffer_size(self) -> int:
        """Bytes asked for by each read-ahead."""
        return self._chunk

    @property
    def closed(self) -> bool:
        """True once :meth:`close` was called."""
        return self._closed

    def fileno(self) -> int:
        return self._raw.fileno()

    async def flush(self) -> None:
        """Returns once the data is on disk."""
        await self._raw.flush()

    def _drop_read_ahead(self) -> None:
        raise NotImplementedError

    async def close(self) -> None:
        """Closes the file (waiting for its operations in flight); closing
        again does nothing."""
        self._closed = True
        self._drop_read_ahead()
        pending = self._raw.close()
        # Only a file never used on a loop closes without a future.
        if pending is not None:
            await pending

    async def __aenter__(self: _Self) -> _Self:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.close()

    def __repr__(self) -> str:
        state = " closed" if self._closed else ""
        return f"<{type(self).__name__} name={self._name!r} mode={self._mode!r}{state}>"


class AsyncBinaryFile(_AsyncFileWrapper):
    """A binary file with line reading over an :class:`AsyncFile`.

    ``readline()`` and ``async for`` read ahead in chunks of ``buffer_size``
    bytes (by default the ``buffer_size`` setting when the file is made);
    ``read()`` hands out read-ahead bytes first. ``tell()`` reports the
    position as the caller sees it, and ``seek()``, ``write()``,
    ``write_at()``, ``truncate()`` and ``readinto()`` give the read-ahead
    back before they run. Everything else, errors included, is the
    :class:`AsyncFile`'s.
    """

    def __init__(
        self, raw: AsyncFile, *, name: str | None = None, mode: str = "rb", buffer_size: int | None = None
    ) -> None:
        super().__init__(raw, name=name, mode=mode, buffer_size=buffer_size)
        # Bytes read from the file but not handed out: the file's own
        # position is this many bytes past the caller's.
        self._ahead = bytearray()

    def _drop_read_ahead(self) -> None:
        self._ahead.clear()

    def _direct(self) -> bool:
        """True when an operation may go straight to the file: nothing read
        ahead and no operation waiting on the read-ahead."""
        return not self._ahead and not self._lock.locked()

    async def _give_back(self) -> None:
        """Moves the file's position back to the caller's (with the lock held)."""
        if self._ahead:
            await self._raw.seek(-len(self._ahead), 1)
            self._ahead.clear()

    async def read(self, size: int = -1) -> bytes:
        """Up to ``size`` bytes from the position; a negative size reads to
        the end (as the file saw it at open)."""
        if self._direct():
            return await self._raw.read(size)
        async with self._lock:
            ahead = self._ahead
            if 0 <= size <= len(ahead):
                data = bytes(ahead[:size])
                del ahead[:size]
                return data
            rest = await self._raw.read(size - len(ahead) if size >= 0 else -1)
            data = bytes(ahead) + rest
            ahead.clear()
            return data

    async def readline(self, size: int | None = -1) -> bytes:
        """The next line, with its b"\\n"; at most ``size`` bytes when
        ``size`` is not negative; b"" at the end of the file."""
        limit = _size_limit(size)
        async with self._lock:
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
                chunk = await self._raw.read(self._chunk)
                if not chunk:
                    end = len(ahead)
                    break
                ahead += chunk
            if 0 <= limit < end:
                end = limit
            line = bytes(ahead[:end])
            del ahead[:end]
            return line

    def __aiter__(self) -> AsyncBinaryFile:
        return self

    async def __anext__(self) -> bytes:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def readinto(self, buf: WriteableBuffer) -> int:
        if self._direct():
            return await self._raw.readinto(buf)
        async with self._lock:
            await self._give_back()
            return await self._raw.readinto(buf)

    async def read_at(self, offset: int, size: int = -1) -> bytes:
        """Bytes at ``offset``; the position does not move."""
        return await self._raw.read_at(offset, size)

    async def write(self, data: ReadableBuffer) -> int:
        """Writes at the position (at the end in append mode); the count written."""
        if self._direct():
            return await self._raw.write(data)
        async with self._lock:
            await self._give_back()
            # Submitted in turn; the transfer itself need not hold the turn.
            written = self._raw.write(data)
        return await written

    async def write_at(self, offset: int, data: ReadableBuffer) -> int:
        """Writes at ``offset``; the position does not move."""
        if self._direct():
            return await self._raw.write_at(offset, data)
        async with self._lock:
            # The write may land in bytes read ahead: read them again later.
            await self._give_back()
            written = self._raw.write_at(offset, data)
        return await written

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Moves the position (whence 0: from the start, 1: from the
        position, 2: from the end); the new position."""
        async with self._lock:
            await self._give_back()
            return await self._raw.seek(offset, whence)

    async def tell(self) -> int:
        if self._direct():
            return await self._raw.tell()
        async with self._lock:
            return await self._raw.tell() - len(self._ahead)

    async def truncate(self, size: int) -> None:
        """Sets the file's size; a position past it moves back to it."""
        async with self._lock:
            await self._give_back()
            await self._raw.truncate(size)
