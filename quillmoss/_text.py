"""Text files as asyncio programs use them: :class:`AsyncTextFile` decodes
and encodes over an :class:`~quillmoss.AsyncFile` like the built-in open in
text mode."""

from __future__ import annotations

import codecs
import locale
import operator
import os
import re
import sys

from quillmoss._quillmoss import AsyncFile
from quillmoss._wrapper import (
    AsyncBinaryFile,
    _AsyncFileWrapper,
    _binary_mode,
    _NewlineCounting,
    _optional_size,
    _type_name,
)

# A line ends at any of these in universal-newline mode (newline None or "").
_UNIVERSAL_EOL = re.compile("[\r\n]")
# _line_end() results that are not positions.
_GOES_ON = -1  # no line end in the text
_CR_AT_END = -2  # the text ends in "\r": what it ends depends on the next character

__all__ = ["AsyncTextFile", "check_text_options"]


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
        name: object = None,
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
        if self._universal:
            self._decoder = _NewlineCounting(self._decoder)
        self._buffer = AsyncBinaryFile(raw, name=name, mode=_binary_mode(mode), buffer_size=buffer_size)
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
        """The ``newline`` argument."""
        return self._newline

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        """The line ends met so far in what was decoded (read ahead included),
        as io reports them: None, one of "\\r", "\\n", "\\r\\n", or a
        tuple of several; always None unless ``newline`` is None or ""."""
        if isinstance(self._decoder, _NewlineCounting):
            return self._decoder.newlines
        return None

    @property
    def buffer(self) -> AsyncBinaryFile:
        """The binary file under this one, on the same :class:`AsyncFile`.
        Closing either closes both; reading it while text is read ahead reads
        past that text, as with the built-in open's ``buffer``."""
        assert self._buffer is not None
        return self._buffer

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

    async def readline(self, size: int = -1) -> str:
        """The next line, with its line end (see ``newline``); at most
        ``size`` characters when ``size`` is not negative; "" at the end of
        the file."""
        limit = operator.index(size)
        self._ready("readline", reading=True)
        async with self._lock:
            return await self._readline(limit)

    def __aiter__(self) -> AsyncTextFile:
        self._check_open("__aiter__")
        return self

    async def __anext__(self) -> str:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def read(self, size: int | None = -1) -> str:
        """Up to ``size`` characters; a negative size reads to the end (as
        the file saw it at open)."""
        limit = _optional_size(size)
        self._ready("read", reading=True)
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
            raise TypeError(f"write() argument must be str, not {_type_name(text)}")
        self._ready("write", writing=True)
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
        self._ready("seek")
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
        self._ready("tell")
        async with self._lock:
            position = await self._raw.tell()
            if self._snapshot is None:
                return position
            return position - len(self._snapshot[1]) + self._bytes_handed_out()

    async def truncate(self, size: int | None = None) -> int:
        """Sets the file's size to ``size`` bytes (None: the position); the
        position does not move, even when the new end is before it. The new
        size."""
        self._ready("truncate", writing=True)
        async with self._lock:
            await self._give_back()
            return await self._truncate_here(size)
