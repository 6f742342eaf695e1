"""quillmoss.open against the built-in open, on random scenarios: the same
starting file, mode, options and sequence of operations played on both; every
result, exception (class, message, errno), position and the file's final bytes
must be equal. In-flight runs start groups of operations at once on one
quillmoss handle (asyncio.gather) while the built-in runs them one after
another: a handle must act as if its operations ran in the order issued.

Examples are fixed (derandomized) so a run is repeatable;
QUILLMOSS_LONG_PROPERTY_RUN=1 explores many more, randomly."""

import functools
import os
import pathlib
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from builtin_oracle import (
    Op,
    OracleOpener,
    Outcome,
    apply,
    gather_outcomes,
    open_builtin,
    open_quillmoss,
    outcome,
    read_state,
    set_state,
)
from fixture_types import Run

LONG_RUN = os.environ.get("QUILLMOSS_LONG_PROPERTY_RUN") == "1"

pytestmark = pytest.mark.timeout(6 * 3600 if LONG_RUN else 60)

PROPERTY_SETTINGS = settings(
    max_examples=3000 if LONG_RUN else 100,
    derandomize=not LONG_RUN,
    database=None,
    deadline=None,
    # `run` and `tmp_path` serve every example alike: each one resets the file.
    suppress_health_check=[
        HealthCheck.function_scoped_fixture,
        HealthCheck.too_slow,
        HealthCheck.data_too_large,
    ],
)

BASE_MODES = ["r", "r+", "w", "w+", "a", "a+", "x", "x+"]
# 1 and 3 split every line and character between read-ahead chunks.
BUFFER_SIZES = [1, 3, 64, 65536]
ENCODINGS = ["utf-8", "utf-8-sig", "utf-16", "latin-1", "gb18030"]
# None is strict: then only well-formed bytes are read (a decode error's
# message counts positions inside the decoded chunk, which the built-in's
# 8 KiB chunks fix).
ERRORS = [None, "replace", "surrogateescape", "backslashreplace"]
NEWLINES = [None, "", "\n", "\r", "\r\n"]
# Line ends of every style, characters of 1 to 4 bytes, and separators that
# str.splitlines() would split on but files do not.
TEXT = st.text(alphabet="ab\n\r\u00e9\u20ac\U0001f600\u2028\x85", max_size=12)
# Past the built-in's 8 KiB text chunk and the default read-ahead.
LARGE = 20_000

# Each step's outcome, with the operation it belongs to ("open" for the open).
Played = list[tuple[Op | str, Outcome]]


@dataclass
class Case:
    mode: str
    start: bytes | None  # None: no file at the start
    ops: list[Op]
    groups: list[int]  # how many ops in turn are started at once when in flight
    buffer_size: int = 65536
    options: dict[str, Any] = field(default_factory=dict)
    repeat: int = 1  # the starting file is `start` this many times over

    @property
    def content(self) -> bytes | None:
        return None if self.start is None else self.start * self.repeat


def sizes(low: int, high: int) -> st.SearchStrategy[int | None]:
    return st.one_of(st.integers(low, high), st.none())


def calls(name: str, *arg_strategies: st.SearchStrategy[Any]) -> st.SearchStrategy[Op]:
    """Calls of ``name``: without arguments, and with arguments drawn from
    the given strategies."""
    forms: list[st.SearchStrategy[Op]] = [st.just((name, ()))]
    if arg_strategies:
        forms.append(st.tuples(st.just(name), st.tuples(*arg_strategies)))
    return st.one_of(forms)


BINARY_OPS = st.one_of(
    calls("read", sizes(-2, 24)),
    calls("readline", sizes(-2, 24)),
    calls("readlines", sizes(-1, 30)),
    st.tuples(st.just("readinto"), st.tuples(st.integers(0, 24))),
    st.tuples(st.just("write"), st.tuples(st.binary(max_size=20))),
    st.tuples(st.just("writelines"), st.tuples(st.lists(st.binary(max_size=8), max_size=3))),
    # whence 3 and 4 are SEEK_DATA and SEEK_HOLE, which the built-in passes on.
    st.tuples(
        st.just("seek"), st.tuples(st.integers(-30, 70), st.sampled_from([0, 1, 2, 3, 4, 5, -1]))
    ),
    calls("tell"),
    calls("truncate", sizes(-2, 70)),
    calls("flush"),
)

TEXT_OPS = st.one_of(
    calls("read", sizes(-2, 10)),
    calls("readline", sizes(-2, 10)),
    calls("readlines", sizes(-1, 20)),
    st.tuples(st.just("write"), st.tuples(TEXT)),
    st.tuples(st.just("writelines"), st.tuples(st.lists(TEXT, max_size=3))),
    # A position told earlier by the same file: cookies are the file's own.
    st.tuples(st.just("seek_told"), st.tuples(st.integers(0, 5))),
    st.tuples(st.just("seek"), st.sampled_from([(0, 0), (0, 1), (0, 2)])),
    # Refused by both: before the start, relative moves other than 0, whence 3.
    st.tuples(
        st.just("seek"),
        st.sampled_from([(-1, 0), (-3, 0), (1, 1), (-1, 1), (2, 2), (-2, 2), (0, 3), (1, 3)]),
    ),
    calls("tell"),
    calls("truncate"),
    calls("flush"),
)


def starting_file(
    draw: st.DrawFn, mode: str, make_bytes: Callable[[], bytes], large: bool = True
) -> tuple[bytes | None, int]:
    """The starting bytes (None: no file) and how many times over (many
    only if ``large``)."""
    # x needs a missing file, the rest mostly an existing one; the other
    # case checks the open's own error.
    exists = draw(st.integers(0, 3).map(lambda n: n != 0))
    if mode.startswith("x"):
        exists = not exists
    if not exists:
        return None, 1
    content = make_bytes()
    large = large and bool(content) and draw(st.integers(0, 7)) == 0
    return content, LARGE // len(content) + 1 if large else 1


def closing_early(draw: st.DrawFn, ops: list[Op]) -> list[Op]:
    """Now and then a close() among the operations: what follows must fail
    as the built-in's do."""
    if ops and draw(st.integers(0, 5)) == 0:
        ops.insert(draw(st.integers(0, len(ops) - 1)), ("close", ()))
    return ops


def group_sizes(draw: st.DrawFn, count: int) -> list[int]:
    groups = []
    while count:
        size = draw(st.integers(1, count))
        groups.append(size)
        count -= size
    return groups


@st.composite
def binary_cases(draw: st.DrawFn) -> Case:
    mode = draw(st.sampled_from(BASE_MODES)) + "b"
    start, repeat = starting_file(draw, mode, lambda: draw(st.binary(max_size=60)))
    ops = closing_early(draw, draw(st.lists(BINARY_OPS, max_size=14)))
    return Case(
        mode,
        start,
        ops,
        group_sizes(draw, len(ops)),
        draw(st.sampled_from(BUFFER_SIZES)),
        repeat=repeat,
    )


@st.composite
def text_cases(draw: st.DrawFn) -> Case:
    mode = draw(st.sampled_from(BASE_MODES))
    encoding = draw(st.sampled_from(ENCODINGS))
    errors = draw(st.sampled_from(ERRORS))
    newline = draw(st.sampled_from(NEWLINES))

    def make_bytes() -> bytes:
        if errors is not None and draw(st.booleans()):
            return draw(st.binary(max_size=40))  # not necessarily well formed
        return draw(TEXT).encode(encoding, "replace")

    # A text write after a read lands where the built-in's 8 KiB read-ahead
    # ended, which in a large file can be inside a character: strict decoding
    # would then fail with a message that counts from the chunk's start.
    start, repeat = starting_file(draw, mode, make_bytes, large=errors is not None)
    op_choices = TEXT_OPS
    if errors is not None:
        # Positions that may fall inside a character: the text decoded from
        # there can be malformed, which only a lenient handler decodes alike.
        op_choices = st.one_of(
            TEXT_OPS,
            st.tuples(st.just("seek"), st.tuples(st.integers(0, 50))),
            st.tuples(st.just("truncate"), st.tuples(st.integers(0, 50))),
        )
    ops = closing_early(draw, draw(st.lists(op_choices, max_size=12)))
    options = {"encoding": encoding, "errors": errors, "newline": newline}
    buffer_size = draw(st.sampled_from(BUFFER_SIZES))
    return Case(mode, start, ops, group_sizes(draw, len(ops)), buffer_size, options, repeat)


async def play(opener: OracleOpener, path: str, case: Case, in_flight: bool) -> Played:
    """The outcome of the open, of each operation, of a last tell() and of
    close(), with the operation each belongs to."""
    opened = await outcome(opener(path, case.mode, case.buffer_size, **case.options))
    played: Played = [("open", opened if opened[0] == "raise" else ("ok", None))]
    if opened[0] == "raise":
        return played
    f = opened[1]
    ops = iter(case.ops)
    groups = [[next(ops) for _ in range(size)] for size in case.groups]
    tells: list[int] = []
    for group in [*groups, [("tell", ())], [("close", ())]]:
        known = tuple(tells)
        steps = [functools.partial(apply, f, op, known) for op in group]
        if in_flight and len(group) > 1:
            results = await gather_outcomes(steps)
        else:
            results = [await outcome(step) for step in steps]
        for op, result in zip(group, results, strict=True):
            if op[0] == "tell" and result[0] == "ok":
                tells.append(result[1])
            played.append((op, result))
    return played


def check_against_builtin(run: Run, tmp_path: pathlib.Path, case: Case, in_flight: bool) -> None:
    path = str(tmp_path / "subject")

    async def both() -> tuple[Played, bytes | None, Played, bytes | None]:
        set_state(path, case.content)
        expected = await play(open_builtin, path, case, in_flight=False)
        expected_bytes = read_state(path)
        set_state(path, case.content)
        actual = await play(open_quillmoss, path, case, in_flight)
        return expected, expected_bytes, actual, read_state(path)

    expected, expected_bytes, actual, actual_bytes = run(both())
    assert actual == expected
    assert actual_bytes == expected_bytes


@pytest.mark.parametrize("in_flight", [False, True], ids=["one_by_one", "in_flight"])
@given(case=binary_cases())
@PROPERTY_SETTINGS
def test_binary_file_behaves_like_builtin(
    run: Run, tmp_path: pathlib.Path, in_flight: bool, case: Case
) -> None:
    check_against_builtin(run, tmp_path, case, in_flight)


@pytest.mark.parametrize("in_flight", [False, True], ids=["one_by_one", "in_flight"])
@given(case=text_cases())
@PROPERTY_SETTINGS
def test_text_file_behaves_like_builtin(
    run: Run, tmp_path: pathlib.Path, in_flight: bool, case: Case
) -> None:
    check_against_builtin(run, tmp_path, case, in_flight)
