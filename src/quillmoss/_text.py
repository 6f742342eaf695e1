"""Text files as asyncio programs use them: :class:`AsyncTextFile` decodes
and encodes over an :class:`~quillmoss.AsyncFile` like the built-in open in
text mode."""

from __future__ import annotations

import asyncio
import codecs
import errno
import io
import locale
import operator
import os
import re
import sys
from collections.abc import Awaitable
from typing import TYPE_CHECKING

from quillmoss._cancel_safe import settled
from quillmoss._quillmoss import AsyncFile, line_step
from quillmoss._wrapper import (
    AsyncBinaryFile,
    _AsyncFileWrapper,
    _binary_mode,
    _optional_size,
    _system_errors,
    _type_name,
)

# A line ends at any of these when newline is "".
_UNIVERSAL_EOL = re.compile("[\r\n]")
_UNIVERSAL_LINE = re.compile("[^\r\n]*(?:\r\n|\r|\n)")
# Characters other than "\r" and "\n" at which str.splitlines() also ends
# a line.
_OTHER_BREAKS = "\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"
# The fields of a tell() cookie, as the built-in packs them into one integer:
# the byte offset to seek to (64 bits), the decoder flags there, the bytes to
# feed the decoder, the characters to skip of what they decode (32 bits
# each) and whether to feed them as the end of the input (8 bits).
_COOKIE_BITS = 168
_MASK32 = (1 << 32) - 1
_MASK64 = (1 << 64) - 1


def _split_at(text: str, newline: str) -> tuple[list[str], str]:
    """The lines of ``text`` ended by ``newline`` ("" for any of "\\r\\n",
    "\\r" and "\\n"), each with its line end, and the text after the last."""
    if newline == "":
        if not any(char in text for char in _OTHER_BREAKS):
            # Without the other characters splitlines() ends lines where
            # the line ends are, keeping them, in one pass.
            lines = text.splitlines(True)
            if lines and not lines[-1].endswith(("\n", "\r")):
                return lines, lines.pop()
            return lines, ""
        lines = _UNIVERSAL_LINE.findall(text)
        return lines, text[sum(map(len, lines)) :]
    if "\0" not in text:
        # Marking the line ends lets one split keep them: faster than
        # adding each line's end back.
        lines = text.replace(newline, newline + "\0").split("\0")
    else:
        lines = [part + newline for part in text.split(newline)]
        lines[-1] = lines[-1][: -len(newline)]
    return lines, lines.pop()


class _Piece:
    """Where the built-in is once it has decoded a piece of the file and
    handed out ``used`` characters of its ``text``: the decoder's state
    after the piece, the offset of the piece's end (from where splitting
    began) and its bytes per character."""

    __slots__ = ("end", "ratio", "state", "text", "used")

    def __init__(
        self, text: str, used: int, state: tuple[bytes, int], end: int, ratio: float
    ) -> None:
        self.text = text
        self.used = used
        self.state = state
        self.end = end
        self.ratio = ratio


class _SplitLines:
    """Lines decoded and split ahead by iteration from one block of bytes:
    ``ready`` are those still to come and ``rest`` (the start of a line, in
    parts) goes on in the next block. The block is decoded in one go;
    where the built-in would be after any of the lines is worked out only
    when another operation needs it, by decoding the block again in the
    built-in's pieces from the decoder's state before it."""

    __slots__ = (
        "base",
        "data",
        "end_state",
        "error",
        "final",
        "final_line",
        "head",
        "lines",
        "ready",
        "rest",
        "start",
        "start_state",
    )

    def __init__(
        self,
        data: bytes,
        start: int,
        start_state: tuple[bytes, int],
        head: int,
        base: _Piece | _SplitLines | None,
    ) -> None:
        self.data = data
        self.start = start  # offset of data from where splitting began
        self.start_state = start_state
        self.end_state = start_state
        # Characters carried before the block's text; a line that ends in
        # them ends where ``base`` is (a piece decoded before splitting
        # began, or the lines split before).
        self.head = head
        self.base = base
        self.lines: list[str] = []
        # The lines still to come, last first: handing one out is a pop().
        self.ready: list[str] = []
        self.rest: list[str] = []
        # The block is the file's end; its last line has no line end when
        # final_line.
        self.final = False
        self.final_line = False
        # A piece failed to decode: (error, decoder state after it, offset
        # of its end, bytes per character of the piece before). Raised when
        # a line needs that piece.
        self.error: tuple[Exception, tuple[bytes, int], int, float] | None = None

    @property
    def at(self) -> int:
        """How many of the lines are handed out."""
        return len(self.lines) - len(self.ready)


def _signed(value: int, bits: int) -> int:
    return value - (1 << bits) if value >> (bits - 1) else value


def _pack_cookie(
    start_pos: int,
    dec_flags: int = 0,
    bytes_to_feed: int = 0,
    need_eof: bool = False,
    chars_to_skip: int = 0,
) -> int:
    return (
        (start_pos & _MASK64)
        | (dec_flags & _MASK32) << 64
        | (bytes_to_feed & _MASK32) << 96
        | (chars_to_skip & _MASK32) << 128
        | int(need_eof) << 160
    )


def _unpack_cookie(cookie: int) -> tuple[int, int, int, bool, int]:
    """(start_pos, dec_flags, bytes_to_feed, need_eof, chars_to_skip)."""
    if cookie >> _COOKIE_BITS:
        raise OverflowError("int too big to convert")
    return (
        _signed(cookie & _MASK64, 64),
        _signed(cookie >> 64 & _MASK32, 32),
        _signed(cookie >> 96 & _MASK32, 32),
        bool(cookie >> 160 & 0xFF),
        _signed(cookie >> 128 & _MASK32, 32),
    )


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
        raise LookupError(
            f"{encoding!r} is not a text encoding; use codecs.open() to handle arbitrary codecs"
        )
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
    what "\\n" becomes when writing.

    Reading works as the built-in's text layer does: the file is decoded
    incrementally in chunks of ``_CHUNK_SIZE`` bytes (8192, the built-in's;
    more for a large ``read(n)``), each fetched with reads of at most
    ``buffer_size`` bytes, and the decoded text is handed out from there.
    ``tell()`` returns the built-in's opaque cookie (a byte offset when no
    decoder state is involved) and ``seek()`` takes such cookies back. As
    with the built-in, the file's own position is at the end of the chunk
    read, so a write after a read lands there.

    ``async for`` and ``readlines()`` on a file with positions read blocks
    of ``_SPLIT_BLOCK`` bytes (or ``buffer_size``, in whole chunks), each
    decoded and split into lines in one go; the lines are handed out
    without a turn of the lock. The next other operation first puts the
    file where the built-in would be after the lines handed out (position,
    decoder, decoded text), so that its result is the built-in's. Two
    things still see the block read ahead: ``newlines`` (it may name line
    ends up to a block ahead) and reads of ``buffer`` (they start after
    the block).
    """

    # Bytes decoded at a time; the built-in's TextIOWrapper default, so that
    # cookies and the position a write after a read lands at are its own.
    _CHUNK_SIZE = 8192
    # Bytes read, decoded and split at a time by iteration: enough for
    # hundreds of lines per read, few enough that the block's text is still
    # in the processor's cache while its lines are split and handed out.
    _SPLIT_BLOCK = 1 << 15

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
        self._write_newline = os.linesep if newline is None else newline or "\n"
        decoder: codecs.IncrementalDecoder | io.IncrementalNewlineDecoder
        decoder = codecs.getincrementaldecoder(self._encoding)(self._errors)
        if not newline:
            # As the built-in: line ends are found (and translated when
            # newline is None) by the newline decoder, whose state is part of
            # the cookies.
            decoder = io.IncrementalNewlineDecoder(decoder, newline is None)
        self._decoder = decoder
        self._buffer = AsyncBinaryFile(
            raw, name=name, mode=_binary_mode(mode), buffer_size=buffer_size
        )
        self._encoder = codecs.getincrementalencoder(self._encoding)(self._errors)
        # A byte-order mark is written only at the start of the file: whether
        # the encoder is there is learnt from the position before the first
        # operation (the built-in does it at open).
        self._encoder_placed = not set(mode) & set("wax+")
        # A file opened for writing only has no decoder state in its
        # positions, as with the built-in.
        self._decoding = "r" in mode or "+" in mode
        # Text decoded from the latest chunk, of which _decoded_chars_used
        # characters are handed out, and the bytes per character of that chunk.
        self._decoded_chars = ""
        self._decoded_chars_used = 0
        self._b2cratio = 0.0
        # (decoder flags, bytes) at a point where the decoder held no bytes,
        # the bytes being all read from there on: tell() works from it. None
        # when the position is a plain byte offset.
        self._snapshot: tuple[int, bytes] | None = None
        # Off while lines are read by iteration, as the built-in's next().
        self._telling = True
        # Lines split ahead by iteration (on a file with positions); while
        # there are any, the state above is stale: every other operation
        # puts it back first (_settle_lines).
        self._split: _SplitLines | None = None
        self._ready_lines: list[str] = []  # its ready lines, for __anext__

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
        if isinstance(self._decoder, io.IncrementalNewlineDecoder):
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
        self._set_decoded_chars("")
        self._snapshot = None
        self._set_split(None)

    def _set_split(self, split: _SplitLines | None) -> None:
        self._split = split
        self._ready_lines = [] if split is None else split.ready

    async def _settle_lines(self) -> None:
        """Ends the split lines (with the lock held): the file is put in the
        state the built-in would be in after reading, line by line, those
        handed out - its position back at the end of the piece it decoded
        last, its decoder and decoded text as they were there."""
        split = self._split
        if split is None:
            return
        self._set_split(None)
        if split.final_line and split.at == len(split.lines):
            # The last line was ended by the end of the file: the built-in
            # read to the end (finding no bytes) and dropped its text and
            # snapshot.
            self._set_decoded_chars("")
            self._snapshot = None
            self._decoder.setstate(split.end_state)
            self._b2cratio = 0.0
            return
        piece = self._piece_after(split, split.at)
        self._set_decoded_chars(piece.text)
        self._decoded_chars_used = piece.used
        self._decoder.setstate(piece.state)
        self._b2cratio = piece.ratio
        await self._move_back(split.start + len(split.data) - piece.end)

    def _piece_after(self, split: _SplitLines, count: int) -> _Piece:
        """Where the built-in is after the first ``count`` lines of ``split``
        (the decoder is left in any state)."""
        end = sum(map(len, split.lines[:count]))
        if end <= split.head:
            base = split.base
            if isinstance(base, _SplitLines):
                return self._piece_after(base, len(base.lines))
            assert base is not None, "lines split before end after the carried text"
            return _Piece(base.text, base.used + end, base.state, base.end, base.ratio)
        return self._replay(split, end)

    def _replay(self, split: _SplitLines, end: int | None) -> _Piece:
        """Decodes the block of ``split`` again in the built-in's pieces, up
        to the one where its text reaches ``end`` (None: the last piece)."""
        decoder = self._decoder
        decoder.setstate(split.start_state)
        data = split.data
        size = self._CHUNK_SIZE
        offset = split.head
        for start in range(0, len(data) or 1, size):
            chunk = data[start : start + size]
            text = decoder.decode(chunk, not data)
            offset += len(text)
            last = start + size >= len(data)
            if last or (end is not None and offset >= end):
                used = len(text) if end is None else end - (offset - len(text))
                ratio = len(chunk) / len(text) if text else 0.0
                return _Piece(
                    text, used, decoder.getstate(), split.start + start + len(chunk), ratio
                )
        raise AssertionError("unreachable: the last piece returns")

    async def _move_back(self, count: int) -> None:
        """Moves the file's position ``count`` bytes back, even when
        cancelled meanwhile (the state already says it is there)."""
        if not count:
            return
        seeking = self._raw.seek(-count, os.SEEK_CUR)
        try:
            with _system_errors:
                await asyncio.shield(seeking)
        except asyncio.CancelledError:
            await settled(seeking)
            raise

    async def _next_split_line(self) -> str:
        """The next line from the split lines, decoding and splitting the
        next block when they are all handed out; "" at the end of the file."""
        split = self._split
        while split is None or not split.ready:
            if split is not None:
                if split.error is not None:
                    raise await self._decoding_error(split)
                if split.final:
                    return self._end_split_lines(split)
            split = await self._split_next_block(split)
        return split.ready.pop()

    def _end_split_lines(self, split: _SplitLines) -> str:
        """The lines of the file's last block are all handed out: the state
        is the built-in's once a line read finds the end of the file (the
        read that found it here is the one it makes, or one more that finds
        it again and changes nothing), and the end is ""."""
        self._set_split(None)
        self._set_decoded_chars("")
        self._decoder.setstate(split.end_state)
        self._b2cratio = 0.0
        return ""

    async def _decoding_error(self, split: _SplitLines) -> Exception:
        """A line needs the piece that failed to decode: the state is made
        the built-in's once that piece failed (the text of the line up to
        there is lost, as there), and the error is returned to be raised."""
        assert split.error is not None
        exc, state, end, ratio = split.error
        self._set_split(None)
        self._set_decoded_chars("")
        self._decoder.setstate(state)
        self._b2cratio = ratio
        await self._move_back(split.start + len(split.data) - end)
        return exc

    async def _split_next_block(self, split: _SplitLines | None) -> _SplitLines:
        """Reads, decodes and splits the next block in one turn. A read
        cancelled while it runs has moved the position already: its bytes
        are split all the same before the cancellation goes on, so no line
        is lost."""
        # Whole pieces: the built-in's pieces start where iteration began,
        # so each block's do too.
        pieces = -(-max(self._chunk, self._SPLIT_BLOCK) // self._CHUNK_SIZE)
        reading = self._raw.read(pieces * self._CHUNK_SIZE)
        try:
            with _system_errors:
                data = await asyncio.shield(reading)
        except asyncio.CancelledError:
            read = await settled(reading)
            if read:
                self._set_split(self._split_block(read, split))
            raise
        split = self._split_block(data, split)
        self._set_split(split)
        return split

    def _split_block(self, data: bytes, before: _SplitLines | None) -> _SplitLines:
        """Decodes ``data`` and splits the lines that end in it, with the
        text begun before (after the lines ``before``, else the decoded text
        not handed out yet); b"" is the end of the file."""
        decoder = self._decoder
        start_state = decoder.getstate()
        if before is None:
            text, used = self._decoded_chars, self._decoded_chars_used
            carried = [text[used:]]
            base: _Piece | _SplitLines | None = _Piece(text, used, start_state, 0, self._b2cratio)
            split = _SplitLines(data, 0, start_state, len(carried[0]), base)
        else:
            carried = before.rest
            base = before if before.lines else before.base
            if before.lines and isinstance(before.base, _SplitLines):
                # Its lines all end in its own block: what came before it
                # is no longer needed (and is not kept, block after block).
                before.base = None
            start = before.start + len(before.data)
            split = _SplitLines(data, start, start_state, sum(map(len, carried)), base)
        try:
            text = decoder.decode(data, not data)
        except Exception:
            decoder.setstate(start_state)
            text = self._decode_to_error(split, before)
        split.end_state = decoder.getstate()
        self._split_text(split, carried, text, joined=before is None)
        split.final = not data and split.error is None
        if split.final and split.rest:
            split.lines.append("".join(split.rest))
            split.final_line = True
        split.ready = split.lines[::-1]
        return split

    def _split_text(self, split: _SplitLines, carried: list[str], text: str, joined: bool) -> None:
        """Splits the lines of the carried text and ``text`` into ``split``.
        The carried text of an earlier block has no line end: it is put in
        front of the first line rather than copied in front of the block's
        text (unless its "\\r" may end a line with the block's "\\n")."""
        newline = "\n" if self._newline is None else self._newline
        if joined or (newline == "\r\n" and carried and carried[-1].endswith("\r")):
            lines, rest = _split_at("".join(carried) + text, newline)
            split.lines, split.rest = lines, [rest] if rest else []
            return
        lines, rest = _split_at(text, newline)
        if lines:
            if carried:
                lines[0] = "".join(carried) + lines[0]
            split.lines, split.rest = lines, [rest] if rest else []
        else:
            # A long line: its parts are joined once it ends.
            split.rest = [*carried, rest] if rest else carried

    def _decode_to_error(self, split: _SplitLines, before: _SplitLines | None) -> str:
        """Decodes the block of ``split`` in the built-in's pieces up to the
        one that fails, which is kept in ``split.error``; the text before."""
        decoder = self._decoder
        data = split.data
        texts: list[str] = []
        ratio: float | None = None
        for start in range(0, len(data) or 1, self._CHUNK_SIZE):
            chunk = data[start : start + self._CHUNK_SIZE]
            try:
                text = decoder.decode(chunk, not data)
            except Exception as exc:
                state = decoder.getstate()
                if ratio is None:
                    # The piece before is the last one of the block before.
                    ratio = self._b2cratio if before is None else self._replay(before, None).ratio
                split.error = (exc, state, split.start + start + len(chunk), ratio)
                break
            texts.append(text)
            ratio = len(chunk) / len(text) if text else 0.0
        return "".join(texts)

    def _set_decoded_chars(self, chars: str) -> None:
        self._decoded_chars = chars
        self._decoded_chars_used = 0

    def _get_decoded_chars(self, n: int = -1) -> str:
        used = self._decoded_chars_used
        chars = self._decoded_chars[used:] if n < 0 else self._decoded_chars[used : used + n]
        self._decoded_chars_used += len(chars)
        return chars

    async def _place_encoder(self) -> None:
        """Before the first operation (with the lock held): no byte-order mark
        unless the file starts at the position it was opened at."""
        if not self._encoder_placed:
            self._encoder_placed = True
            if await self._raw.tell() != 0:
                self._encoder.setstate(0)

    async def _read_bytes(self, size: int) -> bytes:
        """Up to ``size`` bytes from the position, fewer only at the end of
        the file, in reads of at most buffer_size bytes."""
        if size < 0:
            with _system_errors:
                return await self._raw.read(-1)
        pieces = []
        try:
            while size > 0:
                want = min(size, self._chunk)
                with _system_errors:
                    piece = await self._raw.read(want)
                pieces.append(piece)
                size -= len(piece)
                if len(piece) < want:
                    break
        except asyncio.CancelledError:
            self._keep_on_cancel(self._decoder.decode(b"".join(pieces)))
            raise
        return b"".join(pieces)

    def _keep_on_cancel(self, text: str) -> None:
        """A read cancelled part-way had taken ``text``: it goes back ahead
        of what is still to be read (a stream cannot give it again). Its
        bytes span chunks no snapshot describes: telling stays off until the
        next seek."""
        if text:
            self._set_decoded_chars(text + self._decoded_chars[self._decoded_chars_used :])
            self._snapshot = None
            self._telling = False

    async def _read_chunk(self, size_hint: int) -> bool:
        """Reads and decodes the next chunk into _decoded_chars; False at the
        end of the file (when it gave no text)."""
        # Read once: a flush() issued meanwhile turns telling back on.
        telling = self._telling
        if telling:
            # The snapshot point is where the decoder held none of its bytes.
            dec_buffer, dec_flags = self._decoder.getstate()
        if size_hint > 0:
            size_hint = int(max(self._b2cratio, 1.0) * size_hint)
        input_chunk = await self._read_bytes(max(self._CHUNK_SIZE, size_hint))
        eof = not input_chunk
        decoded = self._decoder.decode(input_chunk, eof)
        self._set_decoded_chars(decoded)
        self._b2cratio = len(input_chunk) / len(decoded) if decoded else 0.0
        if telling:
            self._snapshot = (dec_flags, dec_buffer + input_chunk)
        return not eof or bool(decoded)

    def _find_line_ending(self, line: str, start: int) -> tuple[int, int]:
        """(end of the first line in line[start:], after its line end, or
        -1; when -1, where the text that surely goes on the line ends)."""
        newline = self._newline
        if newline is None:
            at = line.find("\n", start)
            return (at + 1, 0) if at >= 0 else (-1, len(line))
        if newline == "":
            # The newline decoder holds back a "\r" that ends a chunk (but the
            # last), so a "\r" is known to be alone or followed by "\n".
            found = _UNIVERSAL_EOL.search(line, start)
            if found is None:
                return -1, len(line)
            at = found.start()
            return (at + 2 if line.startswith("\r\n", at) else at + 1), 0
        at = line.find(newline, start)
        if at >= 0:
            return at + len(newline), 0
        if newline == "\r\n" and len(line) > start and line.endswith("\r"):
            # The "\n" may come with the next chunk: keep the "\r" for it.
            return -1, len(line) - 1
        return -1, len(line)

    async def _readline(self, limit: int) -> str:
        """readline() with the lock held."""
        chunks: list[str] = []
        chunked = 0  # characters in chunks
        remaining: str | None = None  # text kept for the next chunk
        line: str | None = None
        start = endpos = offset_to_buffer = 0
        while True:
            more = True
            while not self._decoded_chars:
                try:
                    more = await self._read_chunk(0)
                except asyncio.CancelledError:
                    self._keep_on_cancel("".join(chunks) + (remaining or ""))
                    raise
                if not more:
                    break
            if not more:
                self._set_decoded_chars("")
                self._snapshot = None
                break
            if remaining is None:
                line, start, offset_to_buffer = self._decoded_chars, self._decoded_chars_used, 0
            else:
                line, start, offset_to_buffer = remaining + self._decoded_chars, 0, len(remaining)
                remaining = None
            endpos, goes_to = self._find_line_ending(line, start)
            if endpos >= 0:
                if 0 <= limit <= endpos - start + chunked:
                    endpos = start + limit - chunked
                break
            endpos = goes_to
            if 0 <= limit <= endpos - start + chunked:
                # No line end yet, but the limit is reached.
                endpos = start + limit - chunked
                break
            if endpos > start:
                chunks.append(line[start:endpos])
                chunked += endpos - start
            if endpos < len(line):
                remaining = line[endpos:]
            line = None
            self._set_decoded_chars("")
        if line is not None:
            # The line ends in the current chunk.
            self._decoded_chars_used = endpos - offset_to_buffer
            line = line[start:endpos]
        if remaining is not None:
            chunks.append(remaining)
        if chunks:
            if line is not None:
                chunks.append(line)
            line = "".join(chunks)
        return line or ""

    async def readline(self, size: int = -1) -> str:
        """The next line, with its line end (see ``newline``); at most
        ``size`` characters when ``size`` is not negative; "" at the end of
        the file."""
        limit = operator.index(size)
        self._ready("readline", reading=True)
        async with self._lock:
            await self._settle_lines()
            await self._place_encoder()
            return await self._readline(limit)

    async def readlines(self, hint: int | None = -1) -> list[str]:
        """The lines to the end of the file; with a positive ``hint``, no
        more lines once their total size exceeds it. Read as the built-in's
        are, through iteration (tell() stays off when a hint stops early),
        in one turn: an operation issued after this one starts after them."""
        limit = _optional_size(hint)
        self._check_open("readlines")
        lines: list[str] = []
        total = 0
        async with self._lock:  # in its turn: a tell() issued before still tells
            self._telling = False
            self._check_readable("readline")
            while line := await self._next_line_locked():
                lines.append(line)
                total += len(line)
                if 0 < limit < total:
                    break
        return lines

    def __aiter__(self) -> AsyncTextFile:
        self._check_open("__aiter__")
        return self

    if TYPE_CHECKING:

        def __anext__(self) -> Awaitable[str]: ...

    async def _next_line_slow(self) -> str:
        """The `async for` step. The class's __anext__ is its native
        form (line_step): it hands out a ready line without a coroutine, and
        calls this for everything else."""
        ready = self._ready_lines
        # A split line is handed out at once, without a turn of the lock,
        # unless an operation waits for its turn (issued before this one, it
        # goes first) or close() was called. (One that has its turn has
        # already put the split lines away.)
        if ready and not self._closing and not self._lock._waiters:
            return ready.pop()
        # As the built-in's next(): no snapshots, and no tell(), until the
        # lines run out (or a seek) - even when this very call fails.
        self._check_open("readline")
        async with self._lock:
            self._telling = False
            self._check_readable("readline")
            line = await self._next_line_locked()
        if not line:
            raise StopAsyncIteration
        return line

    async def _next_line_locked(self) -> str:
        """The next line as next() reads it; "" (and tell() on again) at the
        end of the file."""
        await self._place_encoder()
        self._telling = False
        if self._split is not None or self._has_positions():
            # Split in blocks; the file goes back to the built-in's state
            # when another operation comes. (A stream cannot move back.)
            line = await self._next_split_line()
        else:
            line = await self._readline(-1)
        if not line:
            self._snapshot = None
            self._telling = True
        return line

    async def read(self, size: int | None = -1) -> str:
        """Up to ``size`` characters; a negative size reads to the end."""
        limit = _optional_size(size)
        self._ready("read", reading=True)
        async with self._lock:
            await self._settle_lines()
            await self._place_encoder()
            if limit < 0:
                data = await self._read_bytes(-1)
                decoded = self._decoder.decode(data, True)
                result = self._get_decoded_chars() + decoded
                self._set_decoded_chars("")
                self._snapshot = None
                return result
            parts = [self._get_decoded_chars(limit)]
            remaining = limit - len(parts[0])
            while remaining > 0:
                try:
                    more = await self._read_chunk(remaining)
                except asyncio.CancelledError:
                    self._keep_on_cancel("".join(parts))
                    raise
                if not more:
                    break
                parts.append(self._get_decoded_chars(remaining))
                remaining -= len(parts[-1])
            return "".join(parts)

    def _check_item(self, line: object) -> None:
        self._ready("write", writing=True)
        if not isinstance(line, str):
            raise TypeError(f"write() argument must be str, not {_type_name(line)}")
        # As the built-in writes item by item: an item that cannot be
        # encoded fails with positions counted in that item.
        if self._write_newline != "\n" and self._newline != "":
            line = line.replace("\n", self._write_newline)
        codecs.encode(line, self._encoding, self._errors)

    async def write(self, text: str) -> int:
        """Encodes and writes ``text`` at the file's position (at the end in
        append mode): after a read, that is the end of the chunk read, as
        with the built-in; the count of characters written."""
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {_type_name(text)}")
        self._ready("write", writing=True)
        async with self._lock:
            await self._settle_lines()
            await self._place_encoder()
            length = len(text)
            if self._write_newline != "\n" and self._newline != "":
                text = text.replace("\n", self._write_newline)
            data = self._encoder.encode(text)
            # Submitted in turn; the transfer itself need not hold the turn.
            written = self._raw.write(data)
            self._set_decoded_chars("")
            self._snapshot = None
            self._decoder.reset()
        with _system_errors:
            await written
        return length

    async def flush(self) -> None:
        self._check_open("flush")
        async with self._lock:  # in its turn among the reads issued around it
            await self._settle_lines()
            await self._flush_now()
            self._telling = True

    def _decoder_setstate(self, start_pos: int, dec_flags: int) -> None:
        # At the start of the file the decoder is reset rather than given
        # flags: a UTF-16 or UTF-32 decoder there still expects a byte-order
        # mark.
        if start_pos == 0 and dec_flags == 0:
            self._decoder.reset()
        else:
            self._decoder.setstate((b"", dec_flags))

    def _encoder_reset(self, start_of_stream: bool) -> None:
        if start_of_stream:
            self._encoder.reset()
        else:
            self._encoder.setstate(0)

    async def seek(self, cookie: int, whence: int = 0) -> int:
        """Moves to a position: a cookie from :meth:`tell` or 0 (whence 0),
        the current position (whence 1, cookie 0) or the end (whence 2,
        cookie 0); returns the new position."""
        whence = operator.index(whence)
        self._ready("seek")
        self._check_text_positions()
        async with self._lock:
            await self._settle_lines()
            await self._place_encoder()
            if whence == os.SEEK_CUR:
                if cookie != 0:
                    raise io.UnsupportedOperation("can't do nonzero cur-relative seeks")
                # Seeking to the current position reads it back from its cookie.
                cookie = await self._tell()
            elif whence == os.SEEK_END:
                if cookie != 0:
                    raise io.UnsupportedOperation("can't do nonzero end-relative seeks")
                self._telling = True
                self._set_decoded_chars("")
                self._snapshot = None
                self._decoder.reset()
                position = await self._raw.seek(0, os.SEEK_END)
                self._encoder_reset(position == 0)
                return position
            elif whence != os.SEEK_SET:
                raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
            if cookie < 0:
                raise ValueError(f"negative seek position {cookie!r}")
            self._telling = True
            start_pos, dec_flags, bytes_to_feed, need_eof, chars_to_skip = _unpack_cookie(
                int(cookie)
            )
            if start_pos < 0:
                raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
            # Back to the safe start point, then as if chars_to_skip
            # characters were read from there.
            await self._raw.seek(start_pos)
            self._set_decoded_chars("")
            self._snapshot = None
            if self._decoding:
                self._decoder_setstate(start_pos, dec_flags)
            if chars_to_skip:
                if not self._decoding:
                    raise io.UnsupportedOperation("read")
                input_chunk = await self._read_bytes(bytes_to_feed)
                self._snapshot = (dec_flags, input_chunk)
                self._set_decoded_chars(self._decoder.decode(input_chunk, need_eof))
                if len(self._decoded_chars) < chars_to_skip:
                    raise OSError("can't restore logical file position")
                self._decoded_chars_used = chars_to_skip
            else:
                self._snapshot = (dec_flags, b"")
            self._encoder_reset(start_pos == 0 and dec_flags == 0)
            return cookie

    async def _tell(self) -> int:
        """tell() with the lock held."""
        if not self._telling:
            raise OSError("telling position disabled by next() call")
        position = await self._raw.tell()
        if self._snapshot is None or not self._decoding:
            return position
        dec_flags, next_input = self._snapshot
        start_pos = position - len(next_input)
        chars_to_skip = self._decoded_chars_used
        if chars_to_skip == 0:
            return _pack_cookie(start_pos, dec_flags)
        decoder = self._decoder
        saved_state = decoder.getstate()
        try:
            # Guess how many bytes the characters handed out came from (by
            # the chunk's bytes per character) and step back to a point
            # where the decoder holds no bytes and has given no more than
            # those characters.
            skip_bytes = int(self._b2cratio * chars_to_skip)
            skip_back = 1
            while skip_bytes > 0:
                self._decoder_setstate(start_pos, dec_flags)
                # After a seek (or lines read by iteration) the bytes per
                # character are an earlier chunk's and the guess may pass the
                # end of the snapshot; the built-in then decodes the NUL that
                # ends its bytes object (and memory past it: not followed).
                decoded = len(decoder.decode(next_input[:skip_bytes].ljust(skip_bytes, b"\0")))
                if decoded <= chars_to_skip:
                    held, flags = decoder.getstate()
                    if not held:
                        dec_flags = flags
                        chars_to_skip -= decoded
                        break
                    skip_bytes -= len(held)
                    skip_back = 1
                else:
                    skip_bytes -= skip_back
                    skip_back *= 2
            if skip_bytes <= 0:
                skip_bytes = 0
                self._decoder_setstate(start_pos, dec_flags)
            start_pos += skip_bytes
            if chars_to_skip == 0:
                return _pack_cookie(start_pos, dec_flags)
            # Then feed the decoder a byte at a time up to the characters
            # handed out, moving the start point to each point on the way
            # where it holds no bytes.
            bytes_to_feed = chars_decoded = 0
            need_eof = False
            for index in range(skip_bytes, len(next_input)):
                chars_decoded += len(decoder.decode(next_input[index : index + 1]))
                bytes_to_feed += 1
                held, flags = decoder.getstate()
                if not held and chars_decoded <= chars_to_skip:
                    start_pos += bytes_to_feed
                    chars_to_skip -= chars_decoded
                    dec_flags = flags
                    bytes_to_feed = chars_decoded = 0
                if chars_decoded >= chars_to_skip:
                    break
            else:
                # The last characters came only at the end of the input.
                chars_decoded += len(decoder.decode(b"", True))
                need_eof = True
                if chars_decoded < chars_to_skip:
                    raise OSError("can't reconstruct logical file position")
            return _pack_cookie(start_pos, dec_flags, bytes_to_feed, need_eof, chars_to_skip)
        finally:
            decoder.setstate(saved_state)

    async def tell(self) -> int:
        """The position as an opaque cookie for :meth:`seek`: the byte offset
        of the next character to be read, combined with the decoder state to
        restore there when there is one (the built-in's cookies)."""
        self._ready("tell")
        self._check_text_positions()
        async with self._lock:
            await self._settle_lines()
            await self._place_encoder()
            return await self._tell()

    def _check_text_positions(self) -> None:
        # As the built-in's: a stream without positions has no cookies.
        if not self.seekable():
            raise io.UnsupportedOperation("underlying stream is not seekable")

    async def truncate(self, size: int | None = None) -> int:
        """Sets the file's size to ``size`` bytes (None: where the file's
        own position is, past the text read ahead, as the built-in's); the
        position does not move, even when the new end is before it. The new
        size."""
        self._check_open("truncate")
        async with self._lock:
            # The built-in's truncate flushes first, which turns tell() back
            # on, even when the truncate itself is then refused.
            self._telling = True
            await self._settle_lines()
            self._check_writable("truncate")
            await self._place_encoder()
            return await self._truncate_here(size)


# The `async for` step in native code: a ready line without a coroutine.
AsyncTextFile.__anext__ = line_step(AsyncTextFile, "popped")  # type: ignore[method-assign]
