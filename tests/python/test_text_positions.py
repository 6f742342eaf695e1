"""Text positions against the built-in open: the same operations run on the
built-in and on quillmoss.open over the same starting bytes, and every
result, every tell() cookie, every exception (class and message) and the
final bytes of the file must be the same.

Both sides decode in chunks of the same size (the built-in's TextIOWrapper
takes its ``_CHUNK_SIZE`` as ours does), so small chunks put characters,
"\\r\\n" pairs and invalid bytes across chunk boundaries on both;
``buffer_size`` sizes our reads inside a chunk on top of that."""

import os
import pathlib
import random
from collections.abc import Awaitable, Callable, Iterable, Sequence
from functools import partial
from typing import IO, Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quillmoss
from builtin_oracle import builtin_text_open
from fixture_types import Run
from quillmoss import AsyncTextFile

LONG_RUN = os.environ.get("QUILLMOSS_LONG_PROPERTY_RUN") == "1"
# The longer run takes its time: its own timeout.
LONG_RUN_TIMEOUT = pytest.mark.timeout(900 if LONG_RUN else 60)
PROPERTY_SETTINGS = settings(
    max_examples=3000 if LONG_RUN else 300,
    derandomize=True,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)

SIZES = [1, 2, 3, 7, 64, 8192]
NEWLINES = [None, "", "\n", "\r", "\r\n"]
ERRORS = ["strict", "replace", "surrogateescape", "ignore"]

# Characters of every width each encoding has, and line-end characters.
ALPHABETS = {
    "utf-8": "aé€😀",
    "utf-16": "aé€😀",
    "utf-16-le": "aé€😀",
    "utf-32": "aé😀",
    "latin-1": "aéÿ",
    "gb18030": "a中é😀",
    "shift_jis": "aあ漢ｱ",
    "euc-jp": "aあ漢ｱ",
}
# How a text piece of the file is encoded (byte-order marks are pieces of
# their own, so that a file may lack one or have one in the middle).
BODY_CODEC = {"utf-16": "utf-16-le", "utf-32": "utf-32-le"}
# Bytes that are invalid, cut short or a byte-order mark in some encoding.
# One operation: the method's name (or tell, seek_back, next) and its arguments.
Op = tuple[Any, ...]
# What one operation came to: ("ok", result), ("stop",) or ("error", ...).
Record = tuple[object, ...]

JUNK = [
    b"\xff",
    b"\x80",
    b"\xe2\x82",
    b"\x81",
    b"\xfe\xfd",
    b"\x00",
    b"\xff\xfe",
    b"\xef\xbb\xbf",
    b"\x8e",
]


def encode_pieces(encoding: str, pieces: Iterable[str | bytes]) -> bytes:
    codec = BODY_CODEC.get(encoding, encoding)
    return b"".join(piece if isinstance(piece, bytes) else piece.encode(codec) for piece in pieces)


# ------------------------------------------------------------- both sides


def outcome(call: Callable[[], object]) -> Record:
    try:
        return ("ok", call())
    except StopIteration:
        return ("stop",)
    except Exception as exc:  # every failure is part of what is compared
        return ("error", type(exc).__module__, type(exc).__qualname__, str(exc))


async def async_outcome(call: Callable[[], Awaitable[object]]) -> Record:
    try:
        return ("ok", await call())
    except StopAsyncIteration:
        return ("stop",)
    except Exception as exc:
        return ("error", type(exc).__module__, type(exc).__qualname__, str(exc))


def set_chunk_size(f: Any, chunk: int) -> None:
    """The size both sides decode in: private on both, so in neither's type."""
    f._CHUNK_SIZE = chunk


def builtin_step(f: IO[str], op: Op, cookies: list[int]) -> object:
    kind, *args = op
    if kind == "tell":
        cookies.append(f.tell())
        return cookies[-1]
    if kind == "seek_back":
        return f.seek(cookies[args[0] % len(cookies)] if cookies else 0)
    if kind == "next":
        return next(f)
    return getattr(f, kind)(*args)


async def our_step(f: AsyncTextFile, op: Op, cookies: list[int]) -> object:
    kind, *args = op
    if kind == "tell":
        cookies.append(await f.tell())
        return cookies[-1]
    if kind == "seek_back":
        return await f.seek(cookies[args[0] % len(cookies)] if cookies else 0)
    if kind == "next":
        return await f.__anext__()
    return await getattr(f, kind)(*args)


def run_both(
    run: Run,
    tmp_path: pathlib.Path,
    content: bytes,
    ops: Sequence[Op],
    mode: str = "r",
    chunk: int = 8192,
    buffer_size: int = 65536,
    split_block: int = AsyncTextFile._SPLIT_BLOCK,
    **options: Any,
) -> tuple[list[Record], bytes]:
    """Runs ``ops`` on both over files holding ``content``; returns the
    built-in's records and final bytes, after checking ours are the same.
    ``split_block`` sizes the blocks our iteration reads (at least a chunk),
    so that small files span several."""
    theirs, ours = tmp_path / "theirs.txt", tmp_path / "ours.txt"
    theirs.write_bytes(content)
    ours.write_bytes(content)

    cookies: list[int] = []
    with builtin_text_open(str(theirs), mode, **options) as f:
        set_chunk_size(f, chunk)
        expected = [outcome(partial(builtin_step, f, op, cookies)) for op in ops]

    async def scenario() -> list[Record]:
        quillmoss.configure({"buffer_size": buffer_size})
        cookies: list[int] = []
        async with quillmoss.open(str(ours), mode, **options) as f:
            assert isinstance(f, AsyncTextFile), f"mode {mode!r} opened {f!r}"
            set_chunk_size(f, chunk)
            f._SPLIT_BLOCK = split_block
            return [await async_outcome(partial(our_step, f, op, cookies)) for op in ops]

    got = run(scenario())
    for step, (op, want, have) in enumerate(zip(ops, expected, got, strict=True)):
        assert have == want, f"step {step} {op!r}: ops {ops[: step + 1]!r}"
    assert ours.read_bytes() == theirs.read_bytes()
    return expected, theirs.read_bytes()


# ------------------------------------------------------------ properties

READ_OPS = st.one_of(
    st.tuples(st.just("read"), st.sampled_from([-1, 0, 1, 2, 3, 5, 40])),
    st.tuples(st.just("readline"), st.sampled_from([-1, 0, 1, 2, 5])),
    st.just(("tell",)),
    st.just(("tell",)),
    st.tuples(st.just("seek_back"), st.integers(0, 20)),
    st.tuples(st.just("seek"), st.integers(0, 40)),
    st.tuples(st.just("seek"), st.just(0), st.sampled_from([1, 2])),
    st.just(("next",)),
)


@st.composite
def text_files(draw: st.DrawFn, writable: bool = False) -> dict[str, Any]:
    encoding = draw(st.sampled_from(sorted(ALPHABETS)))
    errors = draw(st.sampled_from(ERRORS))
    characters = st.sampled_from(ALPHABETS[encoding] + "\r\n")
    texts = st.text(characters, min_size=1, max_size=6)
    # Junk only where a handler takes it, and now and then with strict too.
    junk_weight = 0.3 if errors != "strict" else 0.05
    piece = (
        st.one_of(texts, st.sampled_from(JUNK)) if draw(st.floats(0, 1)) < junk_weight else texts
    )
    pieces = draw(st.lists(piece, max_size=12))
    if encoding in BODY_CODEC and draw(st.booleans()):
        pieces.insert(0, "\ufeff")
    content = encode_pieces(encoding, pieces)
    ops = READ_OPS
    if writable:
        ops = st.one_of(READ_OPS, st.tuples(st.just("write"), st.text(characters, max_size=4)))
    return {
        "content": content,
        "ops": draw(st.lists(ops, max_size=14)),
        "encoding": encoding,
        "errors": errors,
        "newline": draw(st.sampled_from(NEWLINES)),
        "chunk": draw(st.sampled_from(SIZES)),
        "buffer_size": draw(st.sampled_from(SIZES)),
        "split_block": draw(st.sampled_from([1, 5, AsyncTextFile._SPLIT_BLOCK])),
    }


@LONG_RUN_TIMEOUT
@PROPERTY_SETTINGS
@given(case=text_files())
def test_reading_matches_builtin(run: Run, tmp_path: pathlib.Path, case: dict[str, Any]) -> None:
    run_both(run, tmp_path, mode="r", **case)


@LONG_RUN_TIMEOUT
@PROPERTY_SETTINGS
@given(case=text_files(writable=True), mode=st.sampled_from(["r+", "w+", "a+"]))
def test_reading_and_writing_match_builtin(
    run: Run, tmp_path: pathlib.Path, case: dict[str, Any], mode: str
) -> None:
    run_both(run, tmp_path, mode=mode, **case)


# ------------------------------------------------------- named faults

READ_ALL_THEN_BACK = [
    ("read", 3),
    ("tell",),
    ("read", 1),
    ("tell",),
    ("seek_back", 0),
    ("read", -1),
    ("seek_back", 1),
    ("read", -1),
]

NAMED: dict[str, tuple[bytes, list[Op], dict[str, Any]]] = {
    # A character cut short by the byte after it decodes (to a replacement
    # or escapes) only once that byte is read, and seeking back to the
    # cookie after it must not skip that byte.
    "utf-8 replace": (
        b"ab\xe2\x82Xcd\n\xffef",
        READ_ALL_THEN_BACK,
        {"encoding": "utf-8", "errors": "replace"},
    ),
    "utf-8 surrogateescape": (
        b"ab\xe2\x82Xcd\n\xffe",
        READ_ALL_THEN_BACK,
        {"encoding": "utf-8", "errors": "surrogateescape"},
    ),
    "gb18030 replace": (
        b"a\x81\x30b\xffc\x81d",
        READ_ALL_THEN_BACK,
        {"encoding": "gb18030", "errors": "replace"},
    ),
    "shift_jis replace": (
        b"ab\x81 cd\xa0\x82",
        READ_ALL_THEN_BACK,
        {"encoding": "shift_jis", "errors": "replace"},
    ),
    "euc-jp surrogateescape": (
        b"ab\xa4 cd\xffe",
        READ_ALL_THEN_BACK,
        {"encoding": "euc-jp", "errors": "surrogateescape"},
    ),
    # A file that is only a byte-order mark: its end is after the mark.
    "utf-16 only a byte-order mark": (
        b"\xff\xfe",
        [("tell",), ("read", -1), ("tell",), ("seek_back", 0), ("read", 1), ("tell",)],
        {"encoding": "utf-16"},
    ),
    # A cookie past the mark carries the byte order, whatever the decoder
    # learnt or forgot since (here: seek(0) reset it).
    "utf-16 back past the mark after seek(0)": (
        "\ufeffab\ncd".encode("utf-16-le"),
        [
            ("readline", -1),
            ("tell",),
            ("seek", 0),
            ("seek_back", 0),
            ("read", -1),
            ("seek_back", 0),
            ("tell",),
        ],
        {"encoding": "utf-16"},
    ),
    "utf-16 back after writing": (
        "\ufeffab\ncd".encode("utf-16-le"),
        [
            ("write", "z"),
            ("write", "y"),
            ("tell",),
            ("seek_back", 0),
            ("readline", -1),
            ("read", 1),
            ("tell",),
        ],
        {"encoding": "utf-16", "mode": "r+"},
    ),
    # The cookie taken before anything was decoded expects the mark again.
    "utf-16 back to before the mark": (
        "\ufeffab\ncd".encode("utf-16-le"),
        [
            ("tell",),
            ("read", 1),
            ("tell",),
            ("seek_back", 0),
            ("read", 2),
            ("seek_back", 1),
            ("readline", -1),
            ("tell",),
        ],
        {"encoding": "utf-16"},
    ),
    # A "\r" at the end of a chunk is held by the newline decoder: its state
    # is part of the cookie.
    "pending \\r in a cookie": (
        "ab\réééééé\r\nx".encode(),
        [
            ("read", 2),
            ("tell",),
            ("read", 2),
            ("tell",),
            ("seek_back", 0),
            ("read", -1),
            ("seek_back", 1),
            ("read", -1),
        ],
        {"encoding": "utf-8", "newline": None},
    ),
    # A file opened for writing only keeps no decoder state in its positions.
    "write-only file": (
        b"",
        [
            ("write", "abc"),
            ("seek", 2 | 1 << 64),
            ("tell",),
            ("seek", 2 | 1 << 96 | 1 << 128),
            ("tell",),
            ("write", "d"),
        ],
        {"encoding": "utf-16", "mode": "w"},
    ),
    # seek(0, 2) empties the read-ahead and resets the decoder.
    "seek to the end": (
        "\ufeffab".encode("utf-16-le"),
        [("read", 1), ("seek", 0, 2), ("tell",), ("read", -1), ("seek", 0), ("read", -1)],
        {"encoding": "utf-16"},
    ),
}


@pytest.mark.parametrize("chunk", [1, 3, 8192])
@pytest.mark.parametrize("name", sorted(NAMED))
def test_named_faults_match_builtin(
    run: Run, tmp_path: pathlib.Path, name: str, chunk: int
) -> None:
    content, ops, options = NAMED[name]
    run_both(run, tmp_path, content, ops, chunk=chunk, buffer_size=2, **options)


def test_tell_after_a_replacement_seeks_back_to_it(run: Run, tmp_path: pathlib.Path) -> None:
    """What the named cases compare, said plainly: the cookie after "ab\\ufffd"
    reads on at "X", not past it."""
    records, _ = run_both(
        run,
        tmp_path,
        b"ab\xe2\x82Xcd",
        [("read", 3), ("tell",), ("seek_back", 0), ("read", -1)],
        encoding="utf-8",
        errors="replace",
    )
    assert records[0] == ("ok", "ab\ufffd")
    assert records[3] == ("ok", "Xcd")


def test_utf16_bom_only_file_ends_after_the_mark(run: Run, tmp_path: pathlib.Path) -> None:
    records, _ = run_both(run, tmp_path, b"\xff\xfe", [("read", -1), ("tell",)], encoding="utf-16")
    assert records == [("ok", ""), ("ok", 2)]


SEEK_ERRORS: list[Op] = [
    ("seek", 1, 1),
    ("seek", -1, 1),
    ("seek", 1, 2),
    ("seek", -3, 2),
    ("seek", -1),
    ("seek", 0, 3),
    ("seek", 1 << 200),
    ("seek", 1 << 63),
]


@pytest.mark.parametrize("op", SEEK_ERRORS, ids=repr)
def test_seek_refusals_match_builtin(run: Run, tmp_path: pathlib.Path, op: Op) -> None:
    records, _ = run_both(
        run,
        tmp_path,
        b"hello\nworld\n",
        [("read", 2), op, ("tell",), ("read", -1)],
        encoding="utf-8",
    )
    assert records[1][0] == "error"


# --------------------------------------------- writing and reading mixes


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16", "utf-32", "shift_jis"])
@pytest.mark.parametrize("mode", ["r+", "w+", "a+"])
def test_write_read_mixes_match_builtin(
    run: Run, tmp_path: pathlib.Path, encoding: str, mode: str
) -> None:
    """Writes after reads land at the end of the chunk read, writes reset the
    decoder, and a byte-order mark is written at the start of the file only:
    after seek(0), not after seeking elsewhere or to the end of a non-empty
    file."""
    wide = ALPHABETS[encoding][1:3]
    content = f"{wide}n\ntwee\r\ndrie\n".encode(encoding)
    ops: list[Op] = [
        ("readline", -1), ("tell",), ("write", "2\n"), ("tell",), ("readline", -1),
        ("seek_back", 0), ("readline", -1), ("write", "x"),
        ("seek", 0), ("write", "A"), ("tell",), ("read", 2),
        ("seek", 0, 2), ("write", "end\n"), ("tell",),
        ("seek", 0), ("read", -1), ("tell",),
    ]  # fmt: skip
    for chunk in (3, 8192):
        run_both(
            run, tmp_path, content, ops, mode=mode, chunk=chunk, buffer_size=2, encoding=encoding
        )


@pytest.mark.parametrize("newline", NEWLINES, ids=repr)
@pytest.mark.parametrize("chunk", [1, 2, 3])
def test_crlf_across_chunk_boundaries_round_trips(
    run: Run, tmp_path: pathlib.Path, newline: str | None, chunk: int
) -> None:
    """Every cookie taken line by line and character by character reads on
    exactly as the built-in's does."""
    content = b"a\r\nb\r\r\n\r\n\nc\rd\r\n"
    lines = [("readline", -1), ("tell",)] * 8
    chars = [("read", 1), ("tell",)] * 14
    back = [op for i in range(14) for op in (("seek_back", i), ("readline", 2), ("tell",))]
    for ops in (lines + back, chars + back):
        run_both(
            run,
            tmp_path,
            content,
            ops,
            chunk=chunk,
            buffer_size=1,
            encoding="utf-8",
            newline=newline,
        )


# ------------------------------------------------ iteration over many chunks


def many_lines(encoding: str, junk: bytes = b"", final_end: bool = True) -> bytes:
    """A file of a few hundred lines of every width of character and every
    line end, one of them longer than several chunks; ``junk`` is put in
    the middle of a line two thirds in."""
    rnd = random.Random(encoding)
    codec = BODY_CODEC.get(encoding, encoding)
    alphabet = ALPHABETS.get(encoding, "aé")
    lines = []
    for number in range(300):
        size = 9000 if number == 100 else rnd.randint(0, 90)
        lines.append("".join(rnd.choices(alphabet, k=size)) + rnd.choice(["\n", "\r\n", "\r"]))
    pieces = [line.encode(codec) for line in lines]
    pieces[200] = pieces[200][:4] + junk + pieces[200][4:]
    content = b"".join(pieces)
    return content if final_end else content.rstrip(b"\r\n")


# (content, options): each read line by line with other operations in between.
ITERATED: dict[str, tuple[bytes, dict[str, Any]]] = {
    "utf-8": (many_lines("utf-8"), {"encoding": "utf-8"}),
    "utf-16": (b"\xff\xfe" + many_lines("utf-16"), {"encoding": "utf-16"}),
    "latin-1 without a final line end": (
        many_lines("latin-1", final_end=False),
        {"encoding": "latin-1"},
    ),
    "utf-8 strict error": (many_lines("utf-8", b"\xff"), {"encoding": "utf-8"}),
    "utf-8 replace": (many_lines("utf-8", b"\xe2\x82"), {"encoding": "utf-8", "errors": "replace"}),
    "utf-8 surrogateescape": (
        many_lines("utf-8", b"\xff\xe2"),
        {"encoding": "utf-8", "errors": "surrogateescape"},
    ),
    "empty": (b"", {"encoding": "utf-8"}),
    # Long lines whose "\r\n" is cut at every multiple of 8192.
    "\\r\\n across blocks": (
        b"a" * 8191 + b"\r\n" + (b"c" * 8190 + b"\r\n") * 4 + b"b\r\n" * 400,
        {"encoding": "utf-8"},
    ),
}
# What comes between the lines: refused or not, each leaves the file where
# the built-in's 8192-byte chunks put it.
BETWEEN_LINES: list[list[Op]] = [
    [("tell",), ("flush",), ("tell",)],
    [("read", 7), ("tell",)],
    [("readline", -1), ("readline", 3)],
    [("seek", 0, 1), ("tell",)],
    [("write", "zé\n"), ("tell",)],
    [("truncate",), ("read", 5)],
]


@pytest.mark.parametrize("between", BETWEEN_LINES, ids=repr)
@pytest.mark.parametrize("newline", NEWLINES, ids=repr)
@pytest.mark.parametrize("name", sorted(ITERATED))
def test_iteration_with_operations_between_lines_matches_builtin(
    run: Run, tmp_path: pathlib.Path, name: str, newline: str | None, between: list[Op]
) -> None:
    content, options = ITERATED[name]
    # Lines taken from the first block, from far into the file (past the
    # long line), then all the way to the end and past it.
    ops: list[Op] = [("next",)] * 3 + between + [("next",)] * 260 + between + [("next",)] * 60
    ops += [("tell",), ("read", -1), ("tell",)]
    # Blocks of one chunk (a buffer_size of less), and blocks of several.
    for split_block in (1, 3 * 8192 + 1):
        run_both(
            run,
            tmp_path,
            content,
            ops,
            mode="r+",
            buffer_size=4096,
            split_block=split_block,
            newline=newline,
            **options,
        )
