"""Text mode of quillmoss.open, checked against the built-in open on the same
files: decoding chunk by chunk (characters and line ends split between
chunks), every newline style, error handlers, encoding on write and text
positions."""

import asyncio
import codecs
import os
import pathlib
from collections.abc import Awaitable, Callable
from typing import Any, Literal, TypeVar, cast

import pytest

import quillmoss
from fixture_types import MakeFile, Run
from quillmoss import AsyncFile, AsyncTextFile

ENCODINGS = ["utf-8", "utf-8-sig", "utf-16", "utf-16-le", "utf-32", "latin-1", "shift_jis"]
NEWLINES = [None, "", "\n", "\r", "\r\n"]
# One byte per chunk splits every multi-byte character and every "\r\n"; 3
# splits them at varying places; the default reads the file at once.
CHUNKS = [1, 3, None]

T = TypeVar("T")

# Characters of every width the encoding has.
WIDE = {
    "utf-8": "é€😀",
    "utf-8-sig": "é€😀",
    "utf-16": "é€😀",
    "utf-16-le": "é€😀",
    "utf-32": "é€😀",
    "latin-1": "éÿ",
    "shift_jis": "あ漢ｱ",
}


def sample(encoding: str) -> str:
    """Line ends of every style, back to back, first and last in the file, a
    "\\r" before wide characters, a line whose "\\r\\n" is the limit's last
    character (see below), and a last line without a line end."""
    w = WIDE[encoding]
    return f"\r\nfirst {w}\nsecond\r\n{w}\r{w}\r\r\n\n\r\r{w} tail\n\nabc\r\nno end {w}"


async def open_text(
    path: str,
    mode: Literal["r", "r+"] = "r",
    chunk: int | None = None,
    *,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> AsyncTextFile:
    quillmoss.configure({"buffer_size": chunk or 65536})
    return await quillmoss.open(path, mode, encoding=encoding, errors=errors, newline=newline)


async def calls_until_empty(call: Callable[[], Awaitable[T]]) -> list[T]:
    results = []
    while result := await call():
        results.append(result)
    return results


def builtin_until_empty(call: Callable[[], T]) -> list[T]:
    results = []
    while result := call():
        results.append(result)
    return results


@pytest.mark.parametrize("newline", NEWLINES, ids=repr)
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_reading_matches_builtin_open(
    run: Run, make_file: MakeFile, encoding: str, newline: str | None
) -> None:
    path = make_file(sample(encoding).encode(encoding))
    options: dict[str, Any] = {"encoding": encoding, "newline": newline}
    with open(path, **options) as f:
        lines = f.readlines()
    with open(path, **options) as f:
        short_lines = builtin_until_empty(lambda: f.readline(4))
    with open(path, **options) as f:
        pieces = builtin_until_empty(lambda: f.read(5))
    with open(path, **options) as f:
        whole = f.read()

    async def scenario() -> None:
        for chunk in CHUNKS:
            async with await open_text(path, chunk=chunk, **options) as f:
                assert [line async for line in f] == lines, chunk
            async with await open_text(path, chunk=chunk, **options) as f:
                assert await calls_until_empty(lambda: f.readline(4)) == short_lines, chunk
            async with await open_text(path, chunk=chunk, **options) as f:
                assert await calls_until_empty(lambda: f.read(5)) == pieces, chunk
            async with await open_text(path, chunk=chunk, **options) as f:
                # a line first, so that read() joins decoded text and the rest
                first = await f.readline()
                assert first + await f.read() == whole, chunk

    run(scenario())


# Invalid bytes in the middle, a character cut short at the end of the file.
BROKEN = b"ok \xe2\x82\xac\n\xff\xfe bad\r\nsplit \xe2\x82"


@pytest.mark.parametrize(
    "errors", ["strict", "replace", "ignore", "surrogateescape", "backslashreplace"]
)
def test_error_handlers_match_builtin_open(run: Run, make_file: MakeFile, errors: str) -> None:
    path = make_file(BROKEN)
    expected: list[str] | type[UnicodeDecodeError]
    with open(path, encoding="utf-8", errors=errors) as f:
        try:
            expected = f.readlines()
        except UnicodeDecodeError as exc:
            expected = type(exc)

    async def scenario() -> None:
        for chunk in CHUNKS:
            async with await open_text(path, chunk=chunk, encoding="utf-8", errors=errors) as f:
                if expected is UnicodeDecodeError:
                    with pytest.raises(UnicodeDecodeError):
                        await calls_until_empty(f.readline)
                else:
                    assert [line async for line in f] == expected

    run(scenario())


def pieces_for(encoding: str) -> list[str]:
    w = WIDE[encoding]
    return [f"a\n{w}", "", f"b\r\n{w}\n", "\rc", "\n"]


@pytest.mark.parametrize("newline", NEWLINES, ids=repr)
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_writing_matches_builtin_open(
    run: Run, tmp_path: pathlib.Path, encoding: str, newline: str | None
) -> None:
    """Written in "w" and then appended in "a": line ends translated on the
    way out, a byte-order mark only at the start of the file."""
    ours, theirs = str(tmp_path / "ours.txt"), str(tmp_path / "theirs.txt")
    pieces = pieces_for(encoding)
    options: dict[str, Any] = {"encoding": encoding, "newline": newline}
    counts: list[int] = []
    for mode in ("w", "a"):
        with open(theirs, mode, **options) as f:
            counts += [f.write(piece) for piece in pieces]

    async def scenario() -> list[int]:
        written: list[int] = []
        for mode in ("w", "a"):
            async with quillmoss.open(ours, mode, **options) as f:
                written += [await f.write(piece) for piece in pieces]
        return written

    assert run(scenario()) == counts
    with open(ours, "rb") as a, open(theirs, "rb") as b:
        assert a.read() == b.read()


@pytest.mark.parametrize(
    "encoding, newline",
    [
        ("utf-8", None),
        ("utf-8", ""),
        ("utf-16-le", "\r\n"),
        ("shift_jis", None),
        ("utf-8-sig", "\r"),
    ],
)
def test_tell_is_where_a_seek_reads_on(
    run: Run, make_file: MakeFile, encoding: str, newline: str | None
) -> None:
    """After each line, seek(tell()) on a second file reads exactly what the
    built-in open has left to read."""
    path = make_file(sample(encoding).encode(encoding))
    options: dict[str, Any] = {"encoding": encoding, "newline": newline}
    with open(path, **options) as f:
        lines = f.readlines()

    async def scenario() -> None:
        async with (
            await open_text(path, chunk=3, **options) as f,
            await open_text(path, chunk=3, **options) as g,
        ):
            for done in range(len(lines) + 1):
                position = await f.tell()
                assert await g.seek(position) == position
                assert await g.read() == "".join(lines[done:]), done
                await f.readline()
            assert await f.tell() == os.path.getsize(path)

    run(scenario())


def test_write_after_reading_lands_where_the_builtin_puts_it(run: Run, make_file: MakeFile) -> None:
    """As with the built-in, the file's position after a read is at the end
    of the chunk decoded (here the end of the file), and a write lands there."""
    text = "één\ntwee\ndrie\n"
    path, expected_path = make_file(text.encode()), make_file(text.encode())
    with open(expected_path, "r+", encoding="utf-8") as f:
        expected = [f.readline(), f.write("2"), f.readline(), f.seek(0), f.read()]

    async def scenario() -> list[str | int]:
        async with await open_text(path, "r+", chunk=4, encoding="utf-8") as f:
            return [
                await f.readline(),
                await f.write("2"),
                await f.readline(),
                await f.seek(0),
                await f.read(),
            ]

    assert run(scenario()) == expected == ["één\n", 1, "", 0, "één\ntwee\ndrie\n2"]
    with open(path, "rb") as ours, open(expected_path, "rb") as theirs:
        assert ours.read() == theirs.read()


def test_write_takes_only_str(run: Run, make_file: MakeFile) -> None:
    path = make_file()
    # bytes to a text file, on purpose: both must refuse them alike.
    with open(make_file(), "w") as f, pytest.raises(TypeError) as builtin:
        f.write(b"bytes")  # type: ignore[arg-type]

    async def scenario() -> TypeError:
        async with quillmoss.open(path, "w") as f:
            with pytest.raises(TypeError) as ours:
                await f.write(b"bytes")  # type: ignore[arg-type]
            return ours.value

    assert str(run(scenario())) == str(builtin.value)


def test_default_encoding_is_the_builtin_default(run: Run, make_file: MakeFile) -> None:
    path = make_file()
    with open(path) as f:
        expected = f.encoding

    async def scenario() -> str:
        async with quillmoss.open(path, "r") as f:
            return f.encoding

    assert codecs.lookup(run(scenario())).name == codecs.lookup(expected).name


# A file of several blocks for iteration: lines of every width of character,
# "\r\n" ends and a line longer than a block.
def many_lines_text() -> str:
    lines = [f"{i} é€😀 " * (i % 7) + "\r\n" for i in range(3000)]
    lines[1000] = "x" * 100_000 + "\n"
    return "".join(lines)


@pytest.mark.parametrize("newline", [None, "\r\n"], ids=repr)
def test_cancelled_iteration_step_loses_no_line(
    run: Run, make_file: MakeFile, newline: str | None
) -> None:
    """A next() cancelled while it waits for its block (or for its turn)
    takes no line, and one that got its line keeps it: iteration goes on
    where it was, and the position at the end is the built-in's."""
    path = make_file(many_lines_text().encode())
    with open(path, encoding="utf-8", newline=newline) as f:
        expected = (list(f), f.tell())

    async def scenario() -> tuple[list[str], int]:
        got: list[str] = []
        async with await open_text(path, encoding="utf-8", newline=newline) as f:
            attempt = 0
            while True:
                attempt += 1
                step = asyncio.ensure_future(f.__anext__())
                if attempt % 3:
                    await asyncio.sleep(0)  # started: waits on a read or got its line
                    if attempt % 3 == 1:
                        step.cancel()
                try:
                    got.append(await step)
                except asyncio.CancelledError:
                    pass
                except StopAsyncIteration:
                    return got, await f.tell()

    assert run(scenario()) == expected


class LateReads:
    """An AsyncFile whose reads end a turn of the loop after the file's:
    whoever reads surely lets the others run meanwhile."""

    def __init__(self, raw: AsyncFile) -> None:
        self.raw = raw

    def read(self, size: int = -1) -> asyncio.Future[bytes]:
        loop = asyncio.get_running_loop()
        late: asyncio.Future[bytes] = loop.create_future()
        self.raw.read(size).add_done_callback(
            lambda done: loop.call_soon(late.set_result, done.result())
        )
        return late

    def __getattr__(self, name: str) -> Any:
        return getattr(self.raw, name)


def test_iteration_keeps_order_with_operations_waiting_their_turn(
    run: Run, make_file: MakeFile
) -> None:
    """A next() issued after a read that waits for its turn hands out the
    line after what that read took, even with lines split and ready."""
    path = make_file("".join(f"{i}\n" for i in range(5000)).encode())
    with open(path, encoding="utf-8") as f:
        expected = [next(f), f.read(3), next(f)]

    async def scenario() -> list[str]:
        # The read waits for the turn the first next() holds to read its
        # block; the second next() comes as soon as the first ends, before
        # the read had its turn.
        f = AsyncTextFile(cast(AsyncFile, LateReads(AsyncFile(path))), encoding="utf-8")
        reading = asyncio.ensure_future(f.read(3))
        first = await f.__anext__()
        following = await f.__anext__()
        result = [first, await reading, following]
        await f.close()
        return result

    assert run(scenario()) == expected


@pytest.mark.parametrize(
    ("encoding", "errors"),
    [("utf-8", "strict"), ("utf-16", "strict"), ("latin-1", "strict"), ("utf-8", "replace")],
)
@pytest.mark.parametrize("newline", NEWLINES, ids=repr)
def test_iterating_a_large_file_matches_builtin_open(
    run: Run, make_file: MakeFile, encoding: str, errors: str, newline: str | None
) -> None:
    """Whole files of several blocks, and the same again via readlines()
    after a seek back to the start."""
    content = many_lines_text().encode(encoding, "replace")
    if errors != "strict":
        content = content.replace(b"\xe2\x82", b"\xe2", 7)  # cut characters short
    path = make_file(content)
    with open(path, encoding=encoding, errors=errors, newline=newline) as f:
        expected = list(f)

    async def scenario() -> tuple[list[str], list[str]]:
        async with await open_text(path, encoding=encoding, errors=errors, newline=newline) as f:
            lines = [line async for line in f]
            await f.seek(0)
            return lines, await f.readlines()

    assert run(scenario()) == (expected, expected)


def test_strict_decoding_error_comes_at_the_builtins_line(run: Run, make_file: MakeFile) -> None:
    """Far into the file: the lines before the bad byte come first, the
    line it is in fails (its text up to there lost), and the lines after
    it follow, as with the built-in."""
    path = make_file(many_lines_text().encode().replace(b"1500 ", b"\xff500 "))

    # (Bounded: a file whose last bytes fail fails at every read of its end.)
    def builtin() -> list[object]:
        got: list[object] = []
        with open(path, encoding="utf-8") as f:
            for _ in range(10_000):
                try:
                    got.append(next(f))
                except StopIteration:
                    return got
                except UnicodeDecodeError as exc:
                    got.append(str(exc))
        return got

    async def ours() -> list[object]:
        got: list[object] = []
        async with await open_text(path, encoding="utf-8") as f:
            for _ in range(10_000):
                try:
                    got.append(await f.__anext__())
                except StopAsyncIteration:
                    return got
                except UnicodeDecodeError as exc:
                    got.append(str(exc))
        return got

    expected = builtin()
    assert any(isinstance(item, str) and "can't decode" in item for item in expected)
    assert run(ours()) == expected
