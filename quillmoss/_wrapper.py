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
import codecs
import locale
import operator
import os
import re
import sys
from types import TracebackType
from typing import TYPE_CHECKING, TypeVar

from quillmoss._quillmoss import AsyncFile, get_config

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, WriteableBuffer

__all__ = ["AsyncBinaryFile", "AsyncTextFile"]

_Self = TypeVar("_Self", bound="_AsyncFileWrapper")

# A line ends at any of these in universal-newline mode (newline None or "").
_UNIVERSAL_EOL = re.compile("[\r\n]")
# _line_end() results that are not positions.
_GOES_ON = -1  # no line end in the text
_CR_AT_END = -2  # the text ends in "\r": what it ends depends on the next character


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


def _resolve_encoding(encoding: str | None) -> str:
    # The built-in open's default: UTF-8 in UTF-8 mode, else the locale's.
    if encoding is None:
        return "utf-8" if sys.flags.utf8_mode else locale.getpreferredencoding(False)
    return encoding


def check_text_options(encoding: str | None, errors: str | None, newline: str | None) -> str:
    """Checks text-mode options the way the built-in open does, before anything
    is opened; returns the encoding to use."""
    encoding = _resolve_encoding(encoding)
    if not isinstance(encoding, str):
        raise TypeError(f"encoding must be str or None, not {type(encoding).__name__}")
    info = codecs.lookup(encoding)
    if not getattr(info, "_is_text_encoding", True):
        raise LookupError(f"{encoding!r} is not a text encoding; use codecs.open() to handle arbitrary codecs")
    if errors is not None and not isinstance(errors, str):
        raise TypeError(f"errors must be str or None, not {type(errors).__name__}")
    if newline is not None and not isinstance(newline, str):
        raise TypeError(f"newline must be str or None, not {type(newline).__name__}")
    if newline not in (None, "", "\n", "\r", "\r\n"):
        raise ValueError(f"illegal newline value: {newline}")
    return encoding


class AsyncTextFile(_AsyncFileWrapper):
    """A text file over an :class:`AsyncFile`, decoding and encoding like the
    built-in open in text mode.

    ``newline`` works as it does there: ``None`` reads "\\n", "\\r" and
    "\\r\\n" as line ends and hands them out as "\\n" (and writes "\\n" as
    ``os.linesep``); ``""`` reads all three as line ends and hands them out
    unchanged; "\\n", "\\r" or "\\r\\n" is the only line end when reading and
    what "\\n" becomes when writing. Bytes are decoded incrementally, chunk by
    chunk, so a character split between chunks is decoded whole.

    Positions (``tell()``, ``seek()``) are byte offsets in the file;
    ``tell()`` gives the offset of the next character to be read, and a
    ``seek()`` to it reads on from there.
    """

    def __init__(
        self,
        raw: AsyncFile,
        *,
        encoding: str | None = None,
        errors: str | None = None,
        newline: str | None = None,
        name: str | None = None,
        mode: str = "r",
        buffer_size: int | None = None,
    ) -> None:
        self._encoding = check_text_options(encoding, errors, newline)
        super().__init__(raw, name=name, mode=mode, buffer_size=buffer_size)
        self._errors = "strict" if errors is None else errors
        self._newline = newline
        self._translate = newline is None
        self._universal = not newline
        self._write_newline = os.linesep if newline is None else newline or "\n"
        self._decoder = codecs.getincrementaldecoder(self._encoding)(self._errors)
        self._encoder = codecs.getincrementalencoder(self._encoding)(self._errors)
        # Whether the encoder knows if it starts at the beginning of the file
        # (a byte-order mark is written only there).
        self._encoder_placed = False
        # Text decoded from the latest chunk, of which _used characters are
        # handed out, and what it was decoded from: the decoder's flags and
        # the bytes (those it held from before, then the chunk). The file's
        # position is at the end of those bytes.
        self._pending = ""
        self._used = 0
        self._snapshot: tuple[int, bytes] | None = None

    @property
    def encoding(self) -> str:
        return self._encoding

    @property
    def errors(self) -> str:
        return self._errors

    @property
    def newline(self) -> str | None:
        """The ``newline`` argument (io's ``newlines``, the line ends met so
        far, is not kept)."""
        return self._newline

    def _drop_read_ahead(self) -> None:
        self._pending, self._used, self._snapshot = "", 0, None
        self._decoder.reset()

    async def _next_chunk(self) -> bool:
        """Reads and decodes the next chunk into _pending (the caller has
        handed out all of the previous one); True at the end of the file."""
        while True:
            held, flags = self._decoder.getstate()
            chunk = await self._raw.read(self._chunk)
            at_end = not chunk
            text = self._decoder.decode(chunk, at_end)
            self._pending, self._used = text, 0
            self._snapshot = (flags, held + chunk)
            # A chunk that only began a character gave no text: read on.
            if text or at_end:
                return at_end

    def _bytes_handed_out(self) -> int:
        """How many bytes of the snapshot the handed-out text came from."""
        assert self._snapshot is not None
        flags, data = self._snapshot
        if self._used == 0:
            return 0
        if self._used == len(self._pending):
            return len(data) - len(self._decoder.getstate()[0])
        # Decoding more bytes never gives fewer characters: search for the
        # shortest prefix that gives the characters handed out.
        decoder = codecs.getincrementaldecoder(self._encoding)(self._errors)
        low, high = 0, len(data)
        while low < high:
            middle = (low + high) // 2
            decoder.setstate((b"", flags))
            if len(decoder.decode(data[:middle])) >= self._used:
                high = middle
            else:
                low = middle + 1
        return low

    async def _give_back(self) -> None:
        """Moves the file's position back to the next character to be read and
        forgets the decoded text (with the lock held)."""
        if self._snapshot is None:
            return
        unread = len(self._snapshot[1]) - self._bytes_handed_out()
        if unread:
            await self._raw.seek(-unread, 1)
        flags = self._decoder.getstate()[1]
        self._pending, self._used, self._snapshot = "", 0, None
        # The decoder keeps what it learnt (a byte order), not the bytes it held.
        self._decoder.setstate((b"", flags))

    def _line_end(self, text: str, start: int, cr_waiting: bool) -> int:
        """Where the line that goes on at text[start] ends (after its line end),
        _GOES_ON or _CR_AT_END. ``cr_waiting``: the text before ``start``
        (from an earlier chunk) ends in "\\r" that _CR_AT_END left open."""
        newline = self._newline
        if self._universal:
            if cr_waiting:
                return start + 1 if text.startswith("\n", start) else start
            found = _UNIVERSAL_EOL.search(text, start)
            if found is None:
                return _GOES_ON
            at = found.start()
            if text[at] == "\n":
                return at + 1
            if at + 1 < len(text):
                return at + 2 if text[at + 1] == "\n" else at + 1
            return _CR_AT_END
        assert newline is not None
        if newline == "\r\n":
            if cr_waiting and text.startswith("\n", start):
                return start + 1
            at = text.find("\r\n", start)
            if at >= 0:
                return at + 2
            return _CR_AT_END if text.endswith("\r") and len(text) > start else _GOES_ON
        at = text.find(newline, start)
        return at + 1 if at >= 0 else _GOES_ON

    async def _readline(self, limit: int) -> str:
        """readline() with the lock held."""
        parts: list[str] = []  # the line's text from earlier chunks
        count = 0
        cr_waiting = False
        at_end = False
        while True:
            text, start = self._pending, self._used
            end = self._line_end(text, start, cr_waiting)
            if end == _CR_AT_END and at_end:
                end = len(text)
            if end >= 0:
                taken = end - start
                length = count + taken
                crlf = self._translate and (
                    text.startswith("\r\n", end - 2) if taken >= 2 else taken == 1 and cr_waiting and text[start] == "\n"
                )
                if 0 <= limit < length - crlf:
                    # Cut inside the line, before its line end.
                    end = start + limit - count
                    parts.append(text[start:end])
                    self._used = end
                    return "".join(parts)
                parts.append(text[start:end])
                self._used = end
                line = "".join(parts)
                if self._translate:
                    if line.endswith("\r\n"):
                        line = line[:-2] + "\n"
                    elif line.endswith("\r"):
                        line = line[:-1] + "\n"
                return line
            rest = len(text) - start
            # The line goes on past this text: it stops here at the end of the
            # file or where the limit falls, unless the limit falls just after
            # a "\r" whose line end (alone or with a "\n") is still open.
            if at_end or 0 <= limit <= count + rest and not (limit == count + rest and end == _CR_AT_END):
                end = start + limit - count if 0 <= limit < count + rest else len(text)
                parts.append(text[start:end])
                self._used = end
                return "".join(parts)
            parts.append(text[start:])
            count += rest
            self._used = len(text)
            cr_waiting = end == _CR_AT_END
            at_end = await self._next_chunk()

    async def readline(self, size: int | None = -1) -> str:
        """The next line, with its line end (see ``newline``); at most
        ``size`` characters when ``size`` is not negative; "" at the end of
        the file."""
        limit = _size_limit(size)
        async with self._lock:
            return await self._readline(limit)

    def __aiter__(self) -> AsyncTextFile:
        return self

    async def __anext__(self) -> str:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def read(self, size: int | None = -1) -> str:
        """Up to ``size`` characters; a negative size reads to the end (as
        the file saw it at open)."""
        limit = _size_limit(size)
        async with self._lock:
            if limit >= 0:
                parts: list[str] = []
                count = 0
                while count < limit:
                    part = await self._readline(limit - count)
                    if not part:
                        break
                    parts.append(part)
                    count += len(part)
                return "".join(parts)
            rest = self._pending[self._used :]
            held, flags = self._decoder.getstate()
            data = await self._raw.read(-1)
            decoded = self._decoder.decode(data, True)
            self._pending, self._used = decoded, len(decoded)
            self._snapshot = (flags, held + data)
            text = rest + decoded
            if self._translate:
                text = text.replace("\r\n", "\n").replace("\r", "\n")
            return text

    async def write(self, text: str) -> int:
        """Encodes and writes ``text`` at the position (at the end in append
        mode); the count of characters written."""
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        async with self._lock:
            await self._give_back()
            if not self._encoder_placed:
                if await self._raw.tell() != 0:
                    self._encoder.setstate(0)
                self._encoder_placed = True
            if self._write_newline != "\n" and self._newline != "":
                text_out = text.replace("\n", self._write_newline)
            else:
                text_out = text
            # Submitted in turn; the transfer itself need not hold the turn.
            written = self._raw.write(self._encoder.encode(text_out))
        await written
        return len(text)

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Moves the position, a byte offset (whence 0: from the start, 1:
        from the next character to be read, 2: from the end); the new
        position."""
        async with self._lock:
            await self._give_back()
            position = await self._raw.seek(offset, whence)
            if position == 0:
                self._decoder.reset()
                self._encoder.reset()
            else:
                self._encoder.setstate(0)
            self._encoder_placed = True
            return position

    async def tell(self) -> int:
        """The byte offset of the next character to be read."""
        async with self._lock:
            position = await self._raw.tell()
            if self._snapshot is None:
                return position
            return position - len(self._snapshot[1]) + self._bytes_handed_out()

    async def truncate(self, size: int) -> None:
        """Sets the file's size in bytes; a position past it moves back to it."""
        async with self._lock:
            await self._give_back()
            await self._raw.truncate(size)
