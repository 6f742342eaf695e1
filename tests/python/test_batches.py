"""Batches of positional transfers (read_many, readinto_many, write_many):
one future for many ranges, each range's outcome what read_at, pread or
pwrite gives for it, a failed range's error in its place, and argument
errors raised before anything starts. On both loops and both backends."""

import array
import asyncio
import errno
import io
import os
import random
from typing import Any

import pytest

import quillmoss
from fixture_types import MakeFile, MountTmpfs, Run
from quillmoss import AsyncFile

SIZE = 300_000  # beyond one cached in-place read (64 KiB) and not a page multiple
DATA = random.Random(7).randbytes(SIZE)


def pread_all(path: str, requests: list[tuple[int, int]]) -> list[bytes]:
    fd = os.open(path, os.O_RDONLY)
    try:
        return [os.pread(fd, size if size >= 0 else SIZE * 2, offset) for offset, size in requests]
    finally:
        os.close(fd)


READ_TABLES = {
    "pages": [(i * 4096, 4096) for i in range(64)],
    "edges": [(SIZE - 10, 100), (SIZE, 10), (SIZE + 5000, 1), (0, 0), (5, -1), (1, 1)],
    "large": [(0, SIZE), (1000, 200_000), (123, 70_000)],
    "random": [
        (random.Random(i).randrange(SIZE), random.Random(-i).randrange(1, 20_000))
        for i in range(200)
    ],
    "repeated": [(100, 50)] * 10,
    "empty": [],
}


@pytest.mark.parametrize("requests", READ_TABLES.values(), ids=READ_TABLES.keys())
def test_read_many_gives_what_pread_gives(
    run: Run, make_file: MakeFile, requests: list[tuple[int, int]]
) -> None:
    path = make_file(DATA)

    async def scenario() -> list[bytes | OSError]:
        f = AsyncFile(path)
        try:
            got = await f.read_many(requests)
            assert await f.tell() == 0  # positional: the position stays
            return got
        finally:
            await f.close()

    assert run(scenario()) == pread_all(path, requests)


def test_readinto_many_fills_each_buffer(run: Run, make_file: MakeFile) -> None:
    path = make_file(DATA)
    targets: list[Any] = [
        bytearray(4096),
        memoryview(bytearray(100_000))[10:90_000],
        array.array("i", bytes(400)),
        bytearray(50),  # at the end: a short read
        bytearray(10),  # past the end: nothing
        bytearray(),
    ]
    offsets = [8192, 1, 4000, SIZE - 20, SIZE + 1, 7]

    async def scenario() -> list[Any]:
        f = AsyncFile(path)
        try:
            return await f.readinto_many(list(zip(offsets, targets, strict=True)))
        finally:
            await f.close()

    counts = run(scenario())
    assert counts == [4096, 89_990, 400, 20, 0, 0]
    for offset, target, count in zip(offsets, targets, counts, strict=True):
        assert bytes(memoryview(target).cast("B")[:count]) == DATA[offset : offset + count]
    # Every buffer was let go of: a bytearray can be resized again.
    targets[0].extend(b"more")


def test_write_many_lands_as_pwrite_does(run: Run, make_file: MakeFile) -> None:
    path = make_file(b"")
    expected = bytearray()
    requests: list[tuple[int, Any]] = []
    for i, length in enumerate([4096, 1, 0, 70_000, 300, 5]):
        offset = i * 100_000 + 7
        data = bytes([65 + i]) * length
        requests.append((offset, data if i % 2 else memoryview(bytearray(data))))
        if length:
            expected[len(expected) :] = bytes(offset + length - len(expected))
            expected[offset : offset + length] = data

    async def scenario() -> list[Any]:
        f = AsyncFile(path, "r+b")
        try:
            return await f.write_many(requests)
        finally:
            await f.close()

    assert run(scenario()) == [4096, 1, 0, 70_000, 300, 5]
    with open(path, "rb") as written:
        assert written.read() == bytes(expected)


def test_a_failed_range_does_not_hide_the_others(run: Run, mount_tmpfs: MountTmpfs) -> None:
    # 64 KiB of room: the small writes land in pages the file has already
    # (whichever item runs first), the one that needs more space than there
    # is fails with ENOSPC in its own place.
    path = os.path.join(mount_tmpfs("64k"), "data")
    with open(path, "wb") as ready:
        ready.write(bytes(4096))

    async def scenario() -> list[Any]:
        f = AsyncFile(path, "r+b")
        try:
            outcomes = await f.write_many([(0, b"a" * 100), (8192, b"b" * 1_000_000), (200, b"c")])
            reread = await f.read_many([(0, 100), (200, 1)])
            return [outcomes, reread]
        finally:
            await f.close()

    outcomes, reread = run(scenario())
    assert outcomes[0] == 100 and outcomes[2] == 1
    assert isinstance(outcomes[1], OSError) and outcomes[1].errno == errno.ENOSPC
    assert reread == [b"a" * 100, b"c"]


def test_reads_of_a_write_only_file_fail_in_place(run: Run, make_file: MakeFile) -> None:
    path = make_file(DATA)

    async def scenario() -> list[Any]:
        f = AsyncFile(path, "r+b")
        g = AsyncFile(os.open(path, os.O_WRONLY), "wb", owns_fd=True)
        try:
            return [await g.read_many([(0, 10), (0, 0), (5, 3)]), await f.read_many([(0, 3)])]
        finally:
            await g.close()
            await f.close()

    failed, fine = run(scenario())
    assert [type(item) for item in failed] == [OSError, bytes, OSError]
    assert failed[0].errno == failed[2].errno == errno.EBADF and failed[1] == b""
    assert fine == [DATA[:3]]


BAD_ARGUMENTS = [
    ("read_many", 5, TypeError, r"^read_many\(\) takes a sequence of \(offset, size\) pairs$"),
    ("read_many", [(0,)], TypeError, r"^read_many\(\) takes a sequence of \(offset, size\) pairs$"),
    (
        "read_many",
        [[0, 1]],
        TypeError,
        r"^read_many\(\) takes a sequence of \(offset, size\) pairs$",
    ),
    ("read_many", [(0, 1), (-1, 1)], ValueError, r"^negative offset not allowed$"),
    ("read_many", [(0, "x")], TypeError, "integer"),
    ("readinto_many", [(0, b"read-only")], BufferError, "not writable"),
    ("readinto_many", [(0, bytearray(1)), (0, "text")], TypeError, "bytes-like"),
    ("readinto_many", [(-5, bytearray(1))], ValueError, r"^negative offset not allowed$"),
    ("write_many", [(0, "text")], TypeError, "bytes-like"),
    ("write_many", [(0, b"a"), (-1, b"b")], ValueError, r"^negative offset not allowed$"),
    ("write_many", [(2**63 - 2, b"abc")], OverflowError, "exceeds INT64_MAX"),
    ("write_many", [(2**64, b"abc")], OverflowError, "too big"),
]


@pytest.mark.parametrize(
    ("method", "requests", "error", "message"),
    BAD_ARGUMENTS,
    ids=[f"{method}-{i}" for i, (method, *_) in enumerate(BAD_ARGUMENTS)],
)
def test_bad_arguments_raise_at_once_and_start_nothing(
    run: Run, make_file: MakeFile, method: str, requests: Any, error: type, message: str
) -> None:
    path = make_file(b"0123456789")
    target = bytearray(b"untouched")

    async def scenario() -> None:
        f = AsyncFile(path, "r+b")
        try:
            with pytest.raises(error, match=message):
                # The good pairs before the bad one must not start either.
                first = [(0, target)] if method != "read_many" else []
                getattr(f, method)(first + requests if isinstance(requests, list) else requests)
            assert await f.read_at(0, 100) == b"0123456789"
        finally:
            await f.close()

    run(scenario())
    assert target == b"untouched"
    target.extend(b"!")  # no view of it was kept


def test_write_many_refuses_append_mode(run: Run, make_file: MakeFile) -> None:
    path = make_file(b"0123")

    async def scenario() -> None:
        f = AsyncFile(path, "ab")
        try:
            with pytest.raises(ValueError, match=r"^write_many\(\) does not support append mode$"):
                f.write_many([(0, b"x")])
        finally:
            await f.close()

    run(scenario())
    with open(path, "rb") as unchanged:
        assert unchanged.read() == b"0123"


@pytest.mark.parametrize("method", ["read_many", "readinto_many", "write_many"])
def test_closed_files_and_streams_fail_the_batch(
    run: Run, make_file: MakeFile, method: str
) -> None:
    path = make_file(b"0123")
    item = (0, bytearray(2)) if method != "read_many" else (0, 2)

    async def scenario() -> None:
        f = AsyncFile(path, "r+b")
        await f.close()
        with pytest.raises(ValueError, match=r"^I/O operation on closed file\.$"):
            await getattr(f, method)([item])
        reader, writer = os.pipe()
        stream = AsyncFile(reader if method != "write_many" else writer, "r+b", owns_fd=True)
        try:
            with pytest.raises(OSError) as refused:
                await getattr(stream, method)([item])
            assert refused.value.errno == errno.ESPIPE
        finally:
            await stream.close()
            os.close(writer if method != "write_many" else reader)

    run(scenario())


@pytest.mark.parametrize("method", ["read_many", "readinto_many", "write_many"])
def test_a_cancelled_batch_lets_go_of_everything(
    run: Run, make_file: MakeFile, method: str
) -> None:
    path = make_file(DATA)
    buffers = [bytearray(70_000) for _ in range(8)]

    async def scenario() -> None:
        f = AsyncFile(path, "r+b")
        try:
            # A flush first: the batch may queue behind it, then be dropped.
            flushing = f.flush()
            if method == "read_many":
                batch = f.read_many([(i * 1000, 70_000) for i in range(8)])
            else:
                batch = getattr(f, method)([(i * 1000, b) for i, b in enumerate(buffers)])
            batch.cancel()
            with pytest.raises(asyncio.CancelledError):
                await batch
            await flushing
            # A later barrier waits for every range that did start.
            await f.flush()
            assert await f.read_many([(0, 4)]) in ([DATA[:4]], [bytes(4)])
        finally:
            await f.close()

    run(scenario())
    for buffer in buffers:
        buffer.extend(b"!")  # released: resizable again


def test_open_files_batch_with_the_built_in_errors(
    run: Run, make_file: MakeFile, mount_tmpfs: MountTmpfs
) -> None:
    path = make_file(b"line one\nline two\n")
    full = os.path.join(mount_tmpfs("64k"), "data")

    async def scenario() -> None:
        async with quillmoss.open(path, "r+b") as f:
            # The read-ahead of a line read must not hide what a batch writes.
            assert await f.readline() == b"line one\n"
            assert await f.write_many([(9, b"LINE"), (0, b"L")]) == [4, 1]
            assert await f.readline() == b"LINE two\n"
            assert await f.read_many([(0, 4), (100, 1)]) == [b"Line", b""]
            target = bytearray(3)
            assert await f.readinto_many([(14, target)]) == [3]
            assert target == b"two"
        async with quillmoss.open(path, "rb") as reader:
            with pytest.raises(io.UnsupportedOperation):
                await reader.write_many([(0, b"x")])
        async with quillmoss.open(path, "ab") as appender:
            with pytest.raises(io.UnsupportedOperation):
                await appender.read_many([(0, 1)])
        async with quillmoss.open(full, "wb") as filling:
            [failed] = await filling.write_many([(0, bytes(1_000_000))])
        # The item's error says what the system says, as the built-in's write.
        assert isinstance(failed, OSError)
        assert (failed.errno, failed.strerror) == (errno.ENOSPC, os.strerror(errno.ENOSPC))

    run(scenario())


def test_after_an_awaited_close_every_buffer_is_let_go_of(run: Run, make_file: MakeFile) -> None:
    # A batch's transfers end before the loop settles them: the close waits
    # for their records to give the buffers back, not only for the transfers.
    path = make_file(DATA)

    async def scenario() -> int:
        held = 0
        for _ in range(50):
            f = AsyncFile(path, "r+b")
            buffers = [bytearray(4096) for _ in range(40)]
            f.readinto_many([(i * 4096, b) for i, b in enumerate(buffers)]).cancel()
            await f.close()
            try:
                for buffer in buffers:
                    buffer.append(0)
            except BufferError:
                held += 1
        return held

    assert run(scenario()) == 0
