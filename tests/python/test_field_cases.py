"""Situations files meet outside tests, each compared with what the built-in
open (or os) does in the same situation: files changed by someone else after
the open, /proc and device files, pipes and FIFOs (read to the end of the
stream, reads in flight, cancellation), writes that meet RLIMIT_FSIZE or a
full file system, appends in flight on two handles, misuse of a handle's mode
and malformed modes.

The binary cases compare with the built-in unbuffered (each call one system
call), since every quillmoss transfer reaches the file at once; errors are
compared with the default built-in, whose messages quillmoss.open gives."""

import os
import pathlib
import subprocess
import sys
import threading
from collections.abc import Awaitable, Callable, Coroutine
from typing import Any

import pytest

import child_runner
import quillmoss
from builtin_oracle import (
    BuiltinAsync,
    Op,
    OracleOpener,
    Outcome,
    Steps,
    error_key,
    open_builtin,
    open_native,
    open_quillmoss,
    open_unbuffered,
    outcome,
    play_ops,
    read_state,
    set_state,
)
from child_scenarios import feeder, open_stream
from fixture_types import MountTmpfs, Run, RunPython

TRIALS = 20
OPENERS = {"open": open_quillmoss, "AsyncFile": open_native}
# What AsyncFile has of a file's methods.
NATIVE_OPS = {"read", "readinto", "write", "seek", "tell", "truncate", "flush", "close"}


def for_opener(opener: OracleOpener, ops: list[Op]) -> list[Op]:
    return [op for op in ops if opener is not open_native or op[0] in NATIVE_OPS]


def in_child(run_python: RunPython, loop_kind: str, name: str, *args: object) -> Any:
    """child_scenarios.<name>(*args) on a fresh loop in a child interpreter; its result."""
    return child_runner.in_child(run_python, "child_scenarios", loop_kind, name, *args)


def errnos(steps: Steps) -> Steps:
    """Steps with each failure reduced to its errno: AsyncFile keeps its own
    messages."""
    return [
        (op, ("raise", result[1][2]) if result[0] == "raise" else result) for op, result in steps
    ]


# ------------------------------------------------------------- changed by someone else


def append_here(path: str) -> None:
    with open(path, "ab") as f:
        f.write(b"ABCDEF")


def append_from_another_process(path: str) -> None:
    code = "import sys; open(sys.argv[1], 'ab').write(b'ABCDEF')"
    subprocess.run([sys.executable, "-c", code, path], check=True)


CHANGES: dict[str, Callable[[str], None]] = {
    "appended": append_here,
    "appended_by_another_process": append_from_another_process,
    "truncated_below_position": lambda path: os.truncate(path, 2),
    "truncated_above_position": lambda path: os.truncate(path, 7),
}
# What is done after the change: the handle was opened with the mode and has
# read 4 bytes (r+b: up to offset 4; a+b: at the end, nothing).
AFTER: dict[str, tuple[str, list[Op]]] = {
    "read_to_end": ("r+b", [("read", ()), ("tell", ())]),
    "read_sized": ("r+b", [("read", (3,)), ("readinto", (12,)), ("read", (100,)), ("tell", ())]),
    "seek_to_end": ("r+b", [("seek", (0, 2)), ("tell", ()), ("read", ())]),
    "write": ("r+b", [("write", (b"xy",)), ("tell", ())]),
    "append": ("a+b", [("write", (b"xy",)), ("tell", ()), ("seek", (0,)), ("read", ())]),
}


@pytest.mark.parametrize("opener", OPENERS.values(), ids=OPENERS)
@pytest.mark.parametrize("after", AFTER)
@pytest.mark.parametrize("change", CHANGES)
def test_file_changed_after_open(
    run: Run, tmp_path: pathlib.Path, change: str, after: str, opener: OracleOpener
) -> None:
    mode, ops = AFTER[after]
    path = str(tmp_path / "shared")

    async def play(open_file: OracleOpener) -> tuple[Steps, bytes | None]:
        set_state(path, b"0123456789")
        f = await open_file(path, mode)
        steps = await play_ops(f, [("read", (4,))])
        CHANGES[change](path)
        steps += await play_ops(f, [*ops, ("close", ())])
        return steps, read_state(path)

    async def both() -> tuple[tuple[Steps, bytes | None], tuple[Steps, bytes | None]]:
        return await play(open_unbuffered), await play(opener)

    expected, actual = run(both())
    assert actual == expected


@pytest.mark.parametrize("change", CHANGES)
def test_read_at_sees_the_file_as_it_is(run: Run, tmp_path: pathlib.Path, change: str) -> None:
    path = str(tmp_path / "shared")
    set_state(path, b"0123456789")

    async def scenario() -> list[bytes]:
        f = quillmoss.AsyncFile(path, "rb")
        CHANGES[change](path)
        try:
            return [await f.read_at(0), await f.read_at(5, 100), await f.read_at(8)]
        finally:
            await f.close()

    got = run(scenario())
    now = read_state(path)
    assert now is not None  # changed, never removed
    assert got == [now, now[5:105], now[8:]]


# ------------------------------------------------------------- /proc and devices


def field_names(data: bytes) -> list[bytes]:
    return [line.split(b":")[0] for line in data.splitlines()]


@pytest.mark.parametrize("how", ["read", "read_at", "async_for_text"])
def test_proc_status(run: Run, how: str) -> None:
    # The values change from one read to the next (threads, memory); the
    # fields do not.
    with open("/proc/self/status", "rb") as f:
        expected = field_names(f.read())

    async def scenario() -> bytes:
        if how == "read":
            async with quillmoss.open("/proc/self/status", "rb") as f:
                return await f.read()
        if how == "read_at":
            raw = quillmoss.AsyncFile("/proc/self/status", "rb")
            try:
                return await raw.read_at(0)
            finally:
                await raw.close()
        async with quillmoss.open("/proc/self/status", "r", encoding="utf-8") as text:
            return "".join([line async for line in text]).encode()

    data = run(scenario())
    assert data.endswith(b"\n")
    assert field_names(data) == expected


DEVICE_OPS: dict[str, tuple[OracleOpener, str, list[Op]]] = {
    # The buffered built-in reads on to the count, as quillmoss's reads do:
    # /dev/zero itself may end one read(2) early (a signal pending).
    "/dev/zero": (
        open_builtin,
        "rb",
        [("read", (1,)), ("read", (70_000,)), ("readinto", (5000,)), ("read", (0,))],
    ),
    # tell() after flush(): the built-in's own buffer is then empty.
    "/dev/null": (
        open_unbuffered,
        "r+b",
        [
            ("read", ()),
            ("read", (10,)),
            ("write", (b"abc",)),
            ("flush", ()),
            ("tell", ()),
            ("readline", ()),
        ],
    ),
}


@pytest.mark.parametrize("opener", OPENERS.values(), ids=OPENERS)
@pytest.mark.parametrize("device", DEVICE_OPS)
def test_device_files(run: Run, device: str, opener: OracleOpener) -> None:
    oracle, mode, ops = DEVICE_OPS[device]
    ops = for_opener(opener, [*ops, ("close", ())])

    async def both() -> list[Steps]:
        return [
            await play_ops(await open_file(device, mode), ops) for open_file in (oracle, opener)
        ]

    expected, actual = run(both())
    assert actual == expected


def test_read_at_on_dev_zero(run: Run) -> None:
    async def scenario() -> bytes:
        f = quillmoss.AsyncFile("/dev/zero", "rb")
        try:
            return await f.read_at(1 << 40, 4096)
        finally:
            await f.close()

    assert run(scenario()) == bytes(4096)


# ------------------------------------------------------------- pipes and FIFOs

STREAM_KINDS = ["pipe", "fifo"]  # an os.pipe() held by AsyncFile; a named pipe by quillmoss.open


@pytest.mark.parametrize("kind", STREAM_KINDS)
def test_read_to_end_of_stream(run: Run, tmp_path: pathlib.Path, kind: str) -> None:
    stream = bytes(range(256)) * 300  # more than a pipe holds at once

    async def scenario() -> tuple[bytes, bytes]:
        reader, write_end = await open_stream(kind, str(tmp_path))
        feeder(write_end, stream)
        try:
            return await reader.read(), await reader.read()
        finally:
            await reader.close()

    assert run(scenario()) == (stream, b"")


def test_readline_then_readinto_keeps_the_rest_of_the_stream(
    run: Run, tmp_path: pathlib.Path
) -> None:
    stream = b"first line\n" + bytes(range(256)) * 20

    def read_rest(
        readinto: Callable[[bytearray], Awaitable[int]],
    ) -> Coroutine[Any, Any, bytes]:
        async def rest() -> bytes:
            parts = []
            buffer = bytearray(1000)
            while count := await readinto(buffer):
                parts.append(bytes(buffer[:count]))
            return b"".join(parts)

        return rest()

    async def builtin() -> tuple[bytes, bytes]:
        read_end, write_end = os.pipe()
        feeder(write_end, stream)
        with open(read_end, "rb") as f:
            return f.readline(), await read_rest(BuiltinAsync(f).readinto)

    async def scenario() -> tuple[bytes, bytes]:
        reader, write_end = await open_stream("fifo", str(tmp_path))
        feeder(write_end, stream)
        try:
            return await reader.readline(), await read_rest(reader.readinto)
        finally:
            await reader.close()

    expected = run(builtin())
    assert expected == (b"first line\n", stream[11:])
    assert run(scenario()) == expected


@pytest.mark.parametrize("kind", STREAM_KINDS)
def test_large_write_to_stream_arrives_whole(run: Run, tmp_path: pathlib.Path, kind: str) -> None:
    payload = os.urandom(1 << 20)
    received: list[bytes] = []
    path = str(tmp_path / "fifo")

    def drain(read_end: int | str) -> None:
        with open(read_end, "rb") as f:
            received.append(f.read())

    async def scenario() -> int:
        writer: quillmoss.AsyncFile | quillmoss.AsyncBinaryFile
        if kind == "pipe":
            read_end, write_end = os.pipe()
            threading.Thread(target=drain, args=(read_end,), daemon=True).start()
            writer = quillmoss.AsyncFile(write_end, "wb", owns_fd=True)
        else:
            os.mkfifo(path)
            threading.Thread(target=drain, args=(path,), daemon=True).start()
            writer = await quillmoss.open(path, "wb")
        try:
            return await writer.write(payload)
        finally:
            await writer.close()

    assert run(scenario()) == len(payload)
    for _ in range(100):  # the reader thread sees the end once the writer closed
        if received:
            break
        threading.Event().wait(0.05)
    assert received == [payload]


@pytest.mark.parametrize("data_first", [True, False], ids=["data_waiting", "data_arriving"])
@pytest.mark.parametrize("kind", STREAM_KINDS)
def test_reads_in_flight_on_stream_keep_order(
    run_python: RunPython, loop_kind: str, tmp_path: pathlib.Path, kind: str, data_first: bool
) -> None:
    assert (
        in_child(run_python, loop_kind, "reads_in_flight", kind, str(tmp_path), TRIALS, data_first)
        == []
    )


@pytest.mark.parametrize("kind", STREAM_KINDS)
def test_cancelled_read_on_stream_loses_nothing(
    run_python: RunPython, loop_kind: str, tmp_path: pathlib.Path, kind: str
) -> None:
    assert (
        in_child(run_python, loop_kind, "cancelled_read_loses_nothing", kind, str(tmp_path), TRIALS)
        == []
    )


# ------------------------------------------------------------- appends in flight


@pytest.mark.parametrize("opener_kind", ["wrapper", "native"])
def test_appends_in_flight_on_two_handles(
    run_python: RunPython, loop_kind: str, tmp_path: pathlib.Path, opener_kind: str
) -> None:
    path = str(tmp_path / "log")
    assert in_child(run_python, loop_kind, "appends_in_flight", path, opener_kind, TRIALS) == []


# ------------------------------------------------------------- writes that cannot complete


def test_write_past_file_size_limit(
    run_python: RunPython, loop_kind: str, tmp_path: pathlib.Path
) -> None:
    results = in_child(run_python, loop_kind, "file_size_limit", str(tmp_path / "limited"))
    steps, size, final = results["builtin"]
    # What the built-in does: the bytes up to the limit land, the write fails
    # with EFBIG, the position is where the bytes ended, nothing is skipped.
    assert (steps[1][1][1][2], steps[2][1], size) == (27, ("ok", 1000), 1000)
    assert final == b"x" * 900 + b"y" * 100 + b"Z" * 5
    assert results["quillmoss"] == results["builtin"]
    native_steps, native_size, native_final = results["native"]
    assert (errnos(native_steps), native_size, native_final) == (errnos(steps), size, final)
    at, size_after_write_at = results["write_at"]
    assert (at[0], at[1][2], size_after_write_at) == ("raise", 27, 1000)


@pytest.fixture
def small_tmpfs(mount_tmpfs: MountTmpfs) -> str:
    """A 64 KiB tmpfs mounted for the test."""
    return str(mount_tmpfs("64k"))


def test_write_on_full_file_system(run: Run, small_tmpfs: str) -> None:
    path = os.path.join(small_tmpfs, "data")
    ballast = os.path.join(small_tmpfs, "ballast")

    async def play(open_file: OracleOpener, **options: Any) -> tuple[Steps, int, bytes | None]:
        set_state(ballast, b"b" * 32768)
        set_state(path, b"")
        f = await open_file(path, "r+b", **options)
        steps = await play_ops(f, [("write", (b"y" * 65536,)), ("tell", ())])
        size = os.path.getsize(path)
        os.unlink(ballast)  # room again: the next write lands at the position
        steps += await play_ops(f, [("write", (b"Z" * 5,)), ("tell", ()), ("close", ())])
        content = read_state(path)
        os.unlink(path)
        return steps, size, content

    async def all_three() -> tuple[tuple[Steps, int, bytes | None], ...]:
        # buffering=16: a write larger than the buffer goes to the system at
        # once, as quillmoss's do.
        return (
            await play(open_builtin, buffering=16),
            await play(open_quillmoss),
            await play(open_native),
        )

    builtin, wrapper, native = run(all_three())
    steps, size, content = builtin
    assert steps[0][1][0] == "raise" and steps[0][1][1][2] == 28  # ENOSPC
    assert 0 < size < 65536 and steps[1][1] == ("ok", size)
    assert content == b"y" * size + b"Z" * 5
    assert wrapper == builtin
    native_steps, native_size, native_content = native
    assert (errnos(native_steps), native_size, native_content) == (errnos(steps), size, content)


# ------------------------------------------------------------- misuse and malformed modes

MISUSE: list[tuple[str, Op]] = [
    ("wb", ("read", ())),
    ("wb", ("readline", ())),
    ("wb", ("readinto", (4,))),
    ("ab", ("read", (1,))),
    ("rb", ("write", (b"x",))),
    ("rb", ("writelines", ([b"x"],))),
    ("rb", ("truncate", (0,))),
    ("w", ("read", ())),
    ("a", ("readline", ())),
    ("r", ("write", ("x",))),
    ("r", ("truncate", ())),
]


@pytest.mark.parametrize("mode, op", MISUSE, ids=[f"{mode}-{op[0]}" for mode, op in MISUSE])
def test_operation_the_mode_does_not_allow(
    run: Run, tmp_path: pathlib.Path, mode: str, op: Op
) -> None:
    path = str(tmp_path / "subject")
    options: dict[str, Any] = {} if "b" in mode else {"encoding": "utf-8"}
    ops = [op, ("tell", ()), ("close", ())]

    async def play(open_file: OracleOpener, **extra: Any) -> tuple[Steps, bytes | None]:
        set_state(path, b"keep me\n")
        return await play_ops(await open_file(path, mode, **options, **extra), ops), read_state(
            path
        )

    async def all_three() -> tuple[Any, ...]:
        native = None
        if "b" in mode and op[0] in NATIVE_OPS:
            native = await play(open_native)
        return await play(open_builtin), await play(open_quillmoss), native

    builtin, wrapper, native = run(all_three())
    assert builtin[0][0][1][0] == "raise"
    assert wrapper == builtin
    if native is not None:
        (_, refused), *_ = native[0]
        assert refused[0] == "raise" and refused[1][0] in (
            "OSError",
            "UnsupportedOperation",
            "ValueError",
        )
        assert native[1] == builtin[1]


BAD_MODES = [
    "",
    "rw",
    "wx",
    "rr",
    "r+w",
    "z",
    "rbt",
    "+",
    "b",
    "bb",
    "ra+",
    "U",
    "rU",
    "xb+w",
    "r++",
    "w+x",
]


@pytest.mark.parametrize("exists", [True, False], ids=["existing", "missing"])
@pytest.mark.parametrize("mode", BAD_MODES, ids=repr)
def test_malformed_mode_leaves_file_untouched(
    run: Run, tmp_path: pathlib.Path, mode: str, exists: bool
) -> None:
    path = str(tmp_path / "subject")
    start = b"keep me\n" if exists else None
    set_state(path, start)
    with pytest.raises(ValueError) as builtin_error:
        open(path, mode)  # noqa: SIM115 - refused: nothing opens
    assert read_state(path) == start

    async def attempt() -> Outcome:
        try:
            opening = quillmoss.open(path, mode)
        except Exception as exc:
            return ("raise", error_key(exc))
        result = await outcome(opening)
        if result[0] == "ok":
            await result[1].close()
        return result

    assert run(attempt()) == ("raise", error_key(builtin_error.value))
    assert read_state(path) == start
    # AsyncFile keeps its own mode rules (it takes "rw", for one); a mode it
    # refuses, or one that reads a missing file, must not have touched it.
    try:
        quillmoss.AsyncFile(path, mode)._close_impl()
    except (ValueError, FileNotFoundError):
        assert read_state(path) == start
