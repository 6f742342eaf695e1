"""Every AsyncFile operation end to end, on both loops and (through the two
test runs) both backends: results, positions fixed at submission, and the
errors each operation reports."""

import asyncio
import errno
import os
import pathlib
import socket
import threading
import time
from collections.abc import Awaitable, Callable, Iterable, Sequence
from typing import Any

import pytest

import quillmoss
from fixture_types import MakeFile, Run, RunPython
from quillmoss import AsyncFile

TEN = b"0123456789"


def append_more(path: str) -> None:
    with open(path, "ab") as f:
        f.write(b"more")


async def closed_copy(path: str, mode: str = "rb") -> AsyncFile:
    f = AsyncFile(path, mode)
    await f.close()
    return f


class TestRead:
    def test_read_all_then_eof(self, run: Run, make_file: MakeFile) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path)
            read = f.read(-1)
            position = await f.tell()  # issued before the read completed
            assert await read == TEN
            assert position == 10
            assert await f.read(5) == b""
            assert await f.read(0) == b""
            await f.close()

        run(scenario())

    def test_back_to_back_reads_get_consecutive_offsets(
        self, run: Run, make_file: MakeFile
    ) -> None:
        path = make_file(TEN[:8])

        async def scenario() -> None:
            f = AsyncFile(path)
            first, second = f.read(4), f.read(4)
            assert list(await asyncio.gather(first, second)) == [b"0123", b"4567"]

        run(scenario())

    def test_many_reads_in_flight_cover_the_file_in_order(
        self, run: Run, make_file: MakeFile
    ) -> None:
        data = os.urandom(4096 * 64)
        path = make_file(data)

        async def scenario() -> None:
            f = AsyncFile(path)
            chunks = await asyncio.gather(*(f.read(4096) for _ in range(64)))
            assert b"".join(chunks) == data

        run(scenario())

    def test_read_at_does_not_move_position(self, run: Run, make_file: MakeFile) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path)
            assert await f.read_at(3, 4) == b"3456"
            assert await f.read_at(8) == b"89"
            assert await f.read_at(100, 4) == b""
            assert await f.tell() == 0

        run(scenario())

    def test_short_read_returns_exact_length(self, run: Run, make_file: MakeFile) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path)
            await f.seek(6)
            got = await f.read(10)
            assert got == b"6789" and type(got) is bytes

        run(scenario())

    @pytest.mark.parametrize(
        "change, expected",
        [
            (append_more, TEN + b"more"),
            (lambda path: os.truncate(path, 4), TEN[:4]),
        ],
        ids=["appended", "truncated"],
    )
    def test_reads_and_seek_end_see_the_file_as_it_is_now(
        self, run: Run, make_file: MakeFile, change: Callable[[str], None], expected: bytes
    ) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path)
            change(path)
            assert await f.seek(0, 2) == len(expected)
            await f.seek(0)
            assert await f.read(-1) == expected
            assert await f.read(-1) == b""
            assert await f.read_at(0, 100) == expected
            await f.close()

        run(scenario())

    def test_a_read_far_larger_than_the_file_costs_what_the_file_holds(
        self, run: Run, make_file: MakeFile
    ) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path)
            assert await f.read(2**40) == TEN
            assert await f.read_at(3, 2**63 - 1) == TEN[3:]
            await f.close()

        run(scenario())

    @pytest.mark.parametrize("path, size", [("/proc/self/status", -1), ("/dev/zero", 100_000)])
    def test_files_whose_size_says_nothing(self, run: Run, path: str, size: int) -> None:
        async def scenario() -> bytes:
            f = AsyncFile(path)
            got = await f.read(size)
            await f.close()
            return got

        got = run(scenario())
        if size < 0:
            assert got.startswith(b"Name:") and got.endswith(b"\n")
        else:
            assert got == bytes(size)

    def test_large_read_bypassing_buffer_pool(self, run: Run, make_file: MakeFile) -> None:
        data = os.urandom(3 * 1024 * 1024)
        path = make_file(data)

        async def scenario() -> None:
            f = AsyncFile(path)
            assert await f.read() == data

        run(scenario())


class TestReadinto:
    def test_fills_caller_memory(self, run: Run, make_file: MakeFile) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path)
            target = bytearray(4)
            assert await f.readinto(target) == 4
            assert target == b"0123"
            view = memoryview(bytearray(20))
            assert await f.readinto(view) == 6
            assert bytes(view[:6]) == b"456789"
            assert await f.readinto(bytearray(4)) == 0
            assert await f.tell() == 10

        run(scenario())

    @pytest.mark.parametrize(
        "target",
        [bytearray(), b"abc", "text", 42, None],
        ids=["empty", "bytes", "str", "int", "none"],
    )
    def test_unusable_targets(self, run: Run, make_file: MakeFile, target: Any) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path)
            future = f.readinto(target)
            if isinstance(target, bytearray):
                assert await future == 0
            else:
                with pytest.raises(ValueError, match=r"^readinto\(\) requires a writable buffer$"):
                    await future
            assert await f.tell() == 0

        run(scenario())


class TestWrite:
    def test_write_moves_position_and_reports_count(self, run: Run, make_file: MakeFile) -> None:
        path = make_file()

        async def scenario() -> None:
            f = AsyncFile(path, "w+b")
            write = f.write(b"abc")
            assert await f.tell() == 3
            assert await write == 3
            assert await f.write(memoryview(b"defg")) == 4
            assert await f.write(bytearray(b"")) == 0
            assert await f.tell() == 7
            assert await f.read_at(0) == b"abcdefg"
            await f.close()

        run(scenario())
        assert pathlib.Path(path).read_bytes() == b"abcdefg"

    def test_many_writes_in_flight_land_at_consecutive_offsets(
        self, run: Run, make_file: MakeFile
    ) -> None:
        path = make_file()
        blocks = [bytes([i]) * 1000 for i in range(100)]

        async def scenario() -> None:
            f = AsyncFile(path, "wb")
            assert await asyncio.gather(*(f.write(b) for b in blocks)) == [1000] * 100
            await f.close()

        run(scenario())
        assert pathlib.Path(path).read_bytes() == b"".join(blocks)

    def test_endless_writes_to_many_files_leave_workers_for_other_calls(
        self, run: Run, make_file: MakeFile
    ) -> None:
        # Each file's positional writes go to one worker at a time, which
        # keeps taking the next one queued: with more busy files than
        # workers, every write still lands where it was asked to, and the
        # other calls still get a worker.
        paths = [make_file(name=f"busy{i}") for i in range(8)]
        other = make_file(TEN)

        async def scenario() -> None:
            done = False

            async def keep_writing(f: AsyncFile, lane: int) -> None:
                block = bytes([lane]) * 4096
                while not done:
                    await f.write_at(lane * 4096, block)

            files = [AsyncFile(path, "r+b") for path in paths]
            writers = [
                asyncio.ensure_future(keep_writing(f, lane)) for f in files for lane in range(16)
            ]
            try:
                await asyncio.sleep(0.05)
                # An open and a read of another file take workers too.
                g = await quillmoss.open_async(other, "rb")
                assert await g.read() == TEN
                await g.close()
            finally:
                done = True
                await asyncio.gather(*writers)
                for f in files:
                    await f.close()
            for path in paths:
                with open(path, "rb") as written:
                    data = written.read()
                assert data == b"".join(bytes([lane]) * 4096 for lane in range(16))

        run(scenario())

    def test_writes_cancelled_while_queued_behind_a_long_one_never_land(
        self, run: Run, make_file: MakeFile, expected_backend: str
    ) -> None:
        # On the worker pool a file's positional writes wait in its write
        # line: cancelling one that waits there withdraws it, as for any
        # operation that has not started. (On the ring they are the
        # kernel's to order.)
        if expected_backend != "thread_pool":
            pytest.skip("on the ring, queued writes wait in the kernel")
        path = make_file()
        long_write = 64 << 20

        async def scenario() -> int:
            f = AsyncFile(path, "r+b")
            try:
                first = f.write_at(0, bytes(long_write))
                queued = [f.write_at(long_write + i * 4096, b"x" * 4096) for i in range(50)]
                await asyncio.sleep(0)
                for future in queued:
                    future.cancel()
                await first
                await asyncio.gather(*queued, return_exceptions=True)
                await f.flush()
                return os.path.getsize(path)
            finally:
                await f.close()

        assert run(scenario()) == long_write

    def test_write_at_extends_cached_size(self, run: Run, make_file: MakeFile) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path, "r+b")
            assert await f.write_at(100, b"xy") == 2
            assert await f.tell() == 0
            await f.seek(10)
            gap = await f.read()
            assert gap == b"\0" * 90 + b"xy"

        run(scenario())

    def test_append_mode_writes_at_end(self, run: Run, make_file: MakeFile) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path, "a")
            assert await f.tell() == 10
            await f.seek(0)
            assert await f.write(b"AB") == 2
            assert await f.tell() == 12
            with pytest.raises(ValueError, match=r"^write_at\(\) does not support append mode$"):
                f.write_at(0, b"x")
            await f.close()

        run(scenario())
        assert pathlib.Path(path).read_bytes() == TEN + b"AB"

    def test_write_at_refused_on_adopted_append_descriptor(
        self, run: Run, make_file: MakeFile
    ) -> None:
        path = make_file(TEN)
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)

        async def scenario() -> None:
            f = AsyncFile(fd, "w", True)
            with pytest.raises(ValueError, match="does not support append mode"):
                f.write_at(0, b"x")
            assert await f.write(b"Z") == 1
            await f.close()

        run(scenario())
        assert pathlib.Path(path).read_bytes() == TEN + b"Z"

    def test_write_accepts_any_buffer_and_copies_nothing_early(
        self, run: Run, make_file: MakeFile
    ) -> None:
        path = make_file()

        async def scenario() -> None:
            f = AsyncFile(path, "w+b")
            import array

            assert await f.write(array.array("i", [1, 2])) == 8
            assert await f.read_at(0) == array.array("i", [1, 2]).tobytes()

        run(scenario())

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda f: f.write("text"), TypeError, None),
            (lambda f: f.write(data=b"x"), TypeError, None),
            (lambda f: f.write_at(-1, "not a buffer"), ValueError, "^offset must be non-negative$"),
            (
                lambda f: f.write_at(2**63 - 1, b"x"),
                OverflowError,
                "^offset \\+ buffer size exceeds INT64_MAX$",
            ),
            (lambda f: f.truncate(), TypeError, None),
            (lambda f: f.read("1"), TypeError, None),
            (lambda f: f.seek(2**64), TypeError, None),
        ],
        ids=[
            "str-data",
            "data-keyword",
            "negative-offset",
            "offset-overflow",
            "truncate-no-size",
            "str-size",
            "huge-offset",
        ],
    )
    def test_call_time_argument_errors(
        self,
        run: Run,
        make_file: MakeFile,
        call: Callable[[AsyncFile], object],
        error: type[Exception],
        message: str | None,
    ) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path, "r+b")
            with pytest.raises(error, match=message):
                call(f)
            assert await f.tell() == 0

        run(scenario())

    def test_write_at_just_inside_int64_passes_binding_checks(
        self, run: Run, make_file: MakeFile
    ) -> None:
        path = make_file()

        async def scenario() -> None:
            f = AsyncFile(path, "r+b")
            with pytest.raises(OSError) as caught:
                await f.write_at(2**63 - 2, b"x")
            assert caught.value.errno in (errno.EFBIG, errno.EINVAL)
            assert caught.value.strerror == "I/O operation failed"

        run(scenario())

    def test_oversized_write_raises_overflow_at_call_time(
        self, run: Run, make_file: MakeFile
    ) -> None:
        path = make_file()
        # A read-only anonymous mapping of 4 GiB exports the buffer without
        # touching any page.
        import mmap

        big = mmap.mmap(-1, 2**32, prot=mmap.PROT_READ)

        async def scenario() -> None:
            f = AsyncFile(path, "wb")
            with pytest.raises(OverflowError, match=r"^write buffer exceeds 4 GiB - 1$"):
                f.write(big)
            assert await f.tell() == 0

        try:
            run(scenario())
        finally:
            big.close()


class TestSeekTellTruncateFlush:
    @pytest.mark.parametrize(
        "offset, whence, expected",
        [(3, 0, 3), (2, 1, 7), (-2, 2, 8), (5, 2, 15)],
    )
    def test_seek(
        self, run: Run, make_file: MakeFile, offset: int, whence: int, expected: int
    ) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path)
            await f.seek(5)
            assert await f.seek(offset, whence) == expected
            assert await f.tell() == expected

        run(scenario())

    @pytest.mark.parametrize(
        "offset, whence, message",
        [
            (0, 3, "^Invalid whence value$"),
            (0, -1, "^Invalid whence value$"),
            (-1, 0, "^negative seek position -1$"),
            (-20, 2, "^negative seek position -10$"),
        ],
    )
    def test_bad_seek_leaves_position(
        self, run: Run, make_file: MakeFile, offset: int, whence: int, message: str
    ) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path)
            await f.seek(4)
            with pytest.raises(ValueError, match=message):
                await f.seek(offset, whence)
            assert await f.tell() == 4

        run(scenario())

    def test_truncate_clamps_position_and_size(self, run: Run, make_file: MakeFile) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path, "r+b")
            await f.seek(5)
            assert await f.truncate(2) is None  # type: ignore[func-returns-value]  # checks what it really resolves to
            assert await f.tell() == 2
            assert await f.read() == b""
            assert await f.read_at(0) == b"01"
            with pytest.raises(ValueError, match=r"^negative size not allowed$"):
                await f.truncate(-1)
            await f.close()
            # A closed file touches no descriptor: its number may be another file's.
            with pytest.raises(ValueError, match=r"^I/O operation on closed file\.$"):
                await f.truncate(1)

        run(scenario())
        assert os.path.getsize(path) == 2

    def test_flush_then_flush_after_close(self, run: Run, make_file: MakeFile) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path, "r+b")
            await f.write(b"x")
            assert await f.flush() is None  # type: ignore[func-returns-value]  # checks what it really resolves to
            await f.close()
            with pytest.raises(OSError) as caught:
                await f.flush()
            assert caught.value.args == ("flush on closed file",)

        run(scenario())

    def test_tell_and_seek_keep_working_after_close(self, run: Run, make_file: MakeFile) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path)
            await f.read(3)
            await f.close()
            assert await f.tell() == 3
            assert await f.seek(7) == 7

        run(scenario())


class TestClosedAndUnbound:
    @pytest.mark.parametrize(
        "call",
        [
            lambda f: f.read(1),
            lambda f: f.read_at(0, 1),
            lambda f: f.read_at(-1, 4),
            lambda f: f.write(b"x"),
            lambda f: f.write_at(0, b"x"),
            lambda f: f.readinto(bytearray(2)),
        ],
        ids=["read", "read_at", "read_at-negative", "write", "write_at", "readinto"],
    )
    def test_data_operations_on_closed_file(
        self, run: Run, make_file: MakeFile, call: Callable[[AsyncFile], Awaitable[object]]
    ) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path, "r+b")
            await f.close()
            with pytest.raises(ValueError, match=r"^I/O operation on closed file\.$"):
                await call(f)

        run(scenario())

    def test_negative_read_at_offset(self, run: Run, make_file: MakeFile) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path)
            with pytest.raises(ValueError, match=r"^negative offset not allowed$") as caught:
                await f.read_at(-1, 4)
            assert caught.value.args == ("negative offset not allowed",)

        run(scenario())

    @pytest.mark.parametrize(
        "call",
        [
            lambda f: f.read(),
            lambda f: f.write(b"x"),
            lambda f: f.seek(0),
            lambda f: f.tell(),
            lambda f: f.flush(),
            lambda f: f.truncate(0),
            lambda f: f.readinto(bytearray(1)),
        ],
        ids=["read", "write", "seek", "tell", "flush", "truncate", "readinto"],
    )
    def test_no_running_loop(
        self, make_file: MakeFile, call: Callable[[AsyncFile], object]
    ) -> None:
        f = AsyncFile(make_file(TEN), "r+b")
        with pytest.raises(ValueError, match=r"^No running event loop$"):
            call(f)
        f._close_impl()

    def test_close_outside_loop_returns_none_and_closes(self, make_file: MakeFile) -> None:
        f = AsyncFile(make_file(TEN))
        fd = f.fileno()
        assert f.close() is None
        assert f.fileno() == -1
        with pytest.raises(OSError):
            os.fstat(fd)

    def test_close_twice_in_loop(self, run: Run, make_file: MakeFile) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path)
            first, second = f.close(), f.close()
            assert await first is None and await second is None  # type: ignore[func-returns-value]  # checks what it really resolves to
            assert f.fileno() == -1

        run(scenario())

    def test_bound_file_keeps_its_loop(self, make_file: MakeFile) -> None:
        path = make_file(TEN)
        f = AsyncFile(path)

        async def first() -> tuple[asyncio.AbstractEventLoop, bytes]:
            return asyncio.get_running_loop(), await f.read(2)

        loop_a_future = None
        loop_a = asyncio.new_event_loop()
        try:
            _loop, data = loop_a.run_until_complete(first())
            assert data == b"01"
            # From a thread with no running loop the file still hands out
            # futures of its own loop.
            loop_a_future = f.read(2)
            assert loop_a_future.get_loop() is loop_a
            assert loop_a.run_until_complete(loop_a_future) == b"23"
        finally:
            loop_a.close()

    def test_a_file_whose_loop_closed_binds_to_the_running_one(self, make_file: MakeFile) -> None:
        # The closed loop is still referenced, so it is never collected: once
        # its record is retired (here by cleanup(); else by the sweep of
        # closed loops) the file must bind to the loop that runs, not to the
        # closed one, whose futures would never be settled.
        path = make_file(TEN)
        f = AsyncFile(path)

        async def first() -> bytes:
            data: bytes = await f.read_at(0, 2)
            return data

        closed = asyncio.new_event_loop()
        assert closed.run_until_complete(first()) == b"01"
        closed.close()
        quillmoss.cleanup()

        async def later() -> bytes:
            future = f.read_at(2, 2)
            assert future.get_loop() is asyncio.get_running_loop()
            data: bytes = await future
            await f.close()
            return data

        assert asyncio.run(later()) == b"23"


class TestTransferErrors:
    def test_reading_a_write_only_descriptor_fails_and_file_stays_usable(
        self, run: Run, make_file: MakeFile
    ) -> None:
        path = make_file(TEN)
        fd = os.open(path, os.O_WRONLY)

        async def scenario() -> None:
            f = AsyncFile(fd, "r", True)
            with pytest.raises(OSError) as caught:
                await f.read(4)
            assert caught.value.errno == errno.EBADF
            assert caught.value.strerror == "I/O operation failed"
            assert await f.write_at(0, b"AB") == 2
            await f.close()

        run(scenario())
        assert pathlib.Path(path).read_bytes() == b"AB" + TEN[2:]

    def test_writing_a_read_only_descriptor(self, run: Run, make_file: MakeFile) -> None:
        path = make_file(TEN)

        async def scenario() -> None:
            f = AsyncFile(path, "rb")
            with pytest.raises(OSError) as caught:
                await f.write(b"x")
            assert caught.value.errno == errno.EBADF

        run(scenario())


# Sequences of sequential operations issued all at once on one handle: each
# must see the file exactly as if the ones before it had been awaited. The
# built-in open, run one call after another, gives the expected results.
IN_FLIGHT_SEQUENCES: dict[str, list[tuple[Any, ...]]] = {
    "write-seek-read-tell": [
        ("write", b"abc"),
        ("write", b"defg"),
        ("seek", 1, 0),
        ("read", 3),
        ("tell",),
        ("write", b"XY"),
        ("seek", 0, 2),
        ("tell",),
        ("seek", -2, 1),
        ("read", -1),
    ],
    "truncate-between-writes": [
        ("write", b"0123456789"),
        ("truncate", 4),
        ("tell",),
        ("seek", 0, 2),
        ("write", b"!"),
        ("seek", 0),
        ("read", 100),
        ("read", 1),
    ],
    "readinto-and-short-reads": [
        ("readinto", 4),
        ("read", 3),
        ("seek", 8),
        ("read", 50),
        ("readinto", 5),
        ("tell",),
    ],
    "refused-seek-keeps-position": [
        ("read", 2),
        ("seek", -5, 1),
        ("tell",),
        ("read", 1),
        ("seek", 3, 2),
        ("tell",),
    ],
}


async def _run_sequence_on(
    f: AsyncFile, sequence: Iterable[tuple[Any, ...]], concurrently: bool
) -> list[Any]:
    def call(op: tuple[Any, ...]) -> Awaitable[Any]:
        name, *args = op
        if name == "readinto":
            target = bytearray(args[0])
            reading = f.readinto(target)  # issued now, in its turn

            async def into() -> bytes:
                return bytes(target[: await reading])

            return into()
        method: Callable[..., Awaitable[Any]] = getattr(f, name)
        return method(*args)

    async def outcome(awaitable: Awaitable[Any]) -> Any:
        try:
            result = await awaitable
        except Exception as error:  # compared by class below
            return type(error)
        return None if name_is_truncate(result) else result

    if concurrently:
        return list(await asyncio.gather(*(outcome(call(op)) for op in sequence)))
    return [await outcome(call(op)) for op in sequence]


def name_is_truncate(result: object) -> bool:
    # truncate resolves to None natively; the built-in returns the size.
    return result is None


def _run_sequence_on_builtin(path: str, sequence: Iterable[tuple[Any, ...]]) -> list[Any]:
    results: list[Any] = []
    with open(path, "r+b", buffering=0) as f:
        for name, *args in sequence:
            result: object
            try:
                if name == "readinto":
                    target = bytearray(args[0])
                    n = f.readinto(target)
                    result = bytes(target[:n])
                elif name == "truncate":
                    # The native truncate moves a position past the new end
                    # back to it.
                    result = f.truncate(*args)
                    f.seek(min(f.tell(), args[0]))
                else:
                    result = getattr(f, name)(*args)
            except Exception as error:
                results.append(OSError if isinstance(error, OSError) else type(error))
                continue
            results.append(None if name == "truncate" else result)
    return results


class TestSequentialOperationsInFlight:
    @pytest.mark.parametrize("sequence", IN_FLIGHT_SEQUENCES.values(), ids=IN_FLIGHT_SEQUENCES)
    def test_many_in_flight_act_as_one_after_another(
        self, run: Run, make_file: MakeFile, sequence: Sequence[tuple[Any, ...]]
    ) -> None:
        start = b"0123456789abcdef"
        expected_path = make_file(start)
        expected = _run_sequence_on_builtin(expected_path, sequence)
        path = make_file(start)

        async def scenario() -> list[Any]:
            f = AsyncFile(path, "r+b")
            got = await _run_sequence_on(f, sequence, concurrently=True)
            await f.close()
            return got

        got = run(scenario())
        # A seek before the start is refused natively with ValueError.
        assert [OSError if g is ValueError else g for g in got] == expected
        with open(path, "rb") as written, open(expected_path, "rb") as wanted:
            assert written.read() == wanted.read()

    def test_appends_in_flight_land_in_submission_order(
        self, run: Run, tmp_path: pathlib.Path
    ) -> None:
        path = str(tmp_path / "log")
        pieces = [bytes([65 + i % 26]) * (1 + (i * 7919) % 5000) for i in range(200)]

        async def scenario() -> None:
            first, second = AsyncFile(path, "ab"), AsyncFile(path, "ab")
            results = await asyncio.gather(*(first.write(p) for p in pieces[:100]))
            await asyncio.gather(*(second.write(p) for p in pieces[100:]))
            assert results == [len(p) for p in pieces[:100]]
            assert await first.tell() == sum(map(len, pieces[:100]))
            await first.close()
            await second.close()

        run(scenario())
        with open(path, "rb") as log:
            assert log.read() == b"".join(pieces)


def _pipe_reader_thread(read_fd: int, sink: list[bytes]) -> threading.Thread:
    def drain() -> None:
        with os.fdopen(read_fd, "rb", buffering=0) as pipe:
            while chunk := pipe.read(1 << 16):
                sink.append(chunk)

    thread = threading.Thread(target=drain, daemon=True)
    thread.start()
    return thread


class TestStreams:
    def test_large_write_to_a_pipe_arrives_whole(self, run: Run) -> None:
        data = os.urandom(1 << 20)
        read_fd, write_fd = os.pipe()
        sink: list[bytes] = []
        reader = _pipe_reader_thread(read_fd, sink)

        async def scenario() -> None:
            f = AsyncFile(write_fd, "wb", owns_fd=True)
            assert await f.write(data) == len(data)
            await f.close()

        run(scenario())
        reader.join(10)
        assert b"".join(sink) == data

    def test_positional_transfers_on_a_pipe_fail_as_pread_and_pwrite_do(self, run: Run) -> None:
        r, w = os.pipe()

        async def scenario() -> list[int | None]:
            reader, writer = AsyncFile(r, "rb"), AsyncFile(w, "wb")
            outcomes = []
            for future in (reader.read_at(0, 4), writer.write_at(0, b"data")):
                with pytest.raises(OSError) as caught:
                    await future
                outcomes.append(caught.value.errno)
            return outcomes

        try:
            with pytest.raises(OSError) as builtin:
                os.pread(r, 4, 0)
            assert run(scenario()) == [builtin.value.errno] * 2 == [errno.ESPIPE] * 2
        finally:
            os.close(r)
            os.close(w)

    @pytest.mark.parametrize("read_first", [True, False])
    def test_a_nonblocking_socket_reads_and_writes_while_both_wait(
        self, run: Run, read_first: bool
    ) -> None:
        # The read waits for data and the large write for room, on the same
        # descriptor at once: each must wait, neither fail with EAGAIN.
        a, b = socket.socketpair()
        ours, theirs = os.dup(a.fileno()), b.detach()
        a.close()
        os.set_blocking(ours, False)
        payload = os.urandom(4 << 20)

        async def scenario() -> tuple[Sequence[object], bool]:
            f = AsyncFile(ours, "r+b", owns_fd=True)
            first = f.read(10) if read_first else f.write(payload)
            await asyncio.sleep(0.1)
            second = f.write(payload) if read_first else f.read(10)
            await asyncio.sleep(0.1)
            received = bytearray()

            def peer() -> None:
                os.write(theirs, b"0123456789")
                while len(received) < len(payload):
                    received.extend(os.read(theirs, 1 << 16))

            drainer = threading.Thread(target=peer)
            drainer.start()
            results = await asyncio.wait_for(asyncio.gather(first, second), 10)
            drainer.join(10)
            await f.close()
            return results, bytes(received) == payload

        try:
            results, whole = run(scenario())
        finally:
            os.close(theirs)
        assert sorted(results, key=repr) == sorted([b"0123456789", len(payload)], key=repr)
        assert whole

    @pytest.mark.parametrize("size", [-1, 4])
    def test_a_cancelled_read_with_bytes_already_taken_gives_them_to_the_next(
        self, run: Run, size: int
    ) -> None:
        # read() goes on until the end of the stream: cancelled after it
        # took the first bytes, it must not take them with it.
        read_fd, write_fd = os.pipe()

        async def scenario() -> bytes:
            f = AsyncFile(read_fd, "rb", owns_fd=True)
            pending = f.read(size)
            os.write(write_fd, b"first")
            await asyncio.sleep(0.1)  # the read has taken them (a read of 4 is done)
            pending.cancel()
            await asyncio.sleep(0.05)
            os.write(write_fd, b"second")
            os.close(write_fd)
            rest = await asyncio.wait_for(f.read(), 5)
            taken = b"" if pending.cancelled() else pending.result()
            await f.close()
            return taken + rest

        assert run(scenario()) == b"firstsecond"

    def test_reads_in_flight_return_the_stream_in_order_and_read_all_goes_to_its_end(
        self, run: Run
    ) -> None:
        read_fd, write_fd = os.pipe()

        def feed() -> None:
            for i in range(50):
                os.write(write_fd, bytes([i]))
            time.sleep(0.05)
            for _ in range(3):
                os.write(write_fd, b"tail" * 1000)
                time.sleep(0.01)
            os.close(write_fd)

        async def scenario() -> None:
            f = AsyncFile(read_fd, "rb", owns_fd=True)
            singles = asyncio.gather(*(f.read(1) for _ in range(50)))
            rest = f.read(-1)
            threading.Thread(target=feed, daemon=True).start()
            assert b"".join(await singles) == bytes(range(50))
            assert await rest == b"tail" * 3000
            assert await f.read(-1) == b""
            await f.close()

        run(scenario())

    def test_a_cancelled_waiting_read_loses_no_byte_of_the_stream(self, run: Run) -> None:
        read_fd, write_fd = os.pipe()

        async def scenario() -> None:
            f = AsyncFile(read_fd, "rb", owns_fd=True)
            reads = [asyncio.ensure_future(f.read(1)) for _ in range(3)]
            await asyncio.sleep(0.01)
            reads[1].cancel()
            os.write(write_fd, b"ab")
            got = await asyncio.gather(*reads, return_exceptions=True)
            assert got[0] == b"a" and got[2] == b"b"
            os.close(write_fd)
            await f.close()

        run(scenario())

    def test_non_blocking_descriptors_wait_for_the_other_end_without_spinning(
        self, run: Run
    ) -> None:
        read_fd, write_fd = os.pipe()
        os.set_blocking(read_fd, False)
        os.set_blocking(write_fd, False)
        data = os.urandom(300_000)  # more than the pipe holds

        async def scenario() -> None:
            reader = AsyncFile(read_fd, "rb", owns_fd=True)
            writer = AsyncFile(write_fd, "wb", owns_fd=True)
            before = time.process_time()
            writing = writer.write(data)
            first = reader.read(1)
            await asyncio.sleep(0.3)  # the writer waits for room, the reader for data
            spent = time.process_time() - before
            got = [await first]
            while len(b"".join(got)) < len(data):
                got.append(await reader.read(1 << 16))
            assert await writing == len(data)
            assert b"".join(got) == data
            await writer.close()
            await reader.close()
            # A spin would have kept one thread busy for the whole wait.
            assert spent < 0.15

        run(scenario())

    @pytest.mark.parametrize("path", ["/dev/null", "pipe"])
    def test_flush_of_a_file_with_nothing_to_make_durable_succeeds(
        self, run: Run, path: str
    ) -> None:
        pipe_ends: tuple[int, ...] = ()
        if path == "pipe":
            pipe_ends = os.pipe()  # the read end stays open: writes succeed
            path = f"/proc/self/fd/{pipe_ends[1]}"

        async def scenario() -> None:
            f = AsyncFile(path, "wb")
            await f.write(b"x")
            assert await f.flush() is None  # type: ignore[func-returns-value]  # checks what it really resolves to
            await f.close()

        try:
            run(scenario())
        finally:
            for end in pipe_ends:
                os.close(end)

    def test_a_target_stays_exported_while_a_read_fills_it(self, run: Run) -> None:
        read_fd, write_fd = os.pipe()

        async def scenario() -> None:
            f = AsyncFile(read_fd, "rb", owns_fd=True)
            target = bytearray(8)
            reading = f.readinto(target)
            with pytest.raises(BufferError):
                target.extend(b"x")  # the read still writes into it
            os.write(write_fd, b"hi")
            assert await reading == 2
            target.extend(b"x")
            await f.close()

        run(scenario())
        os.close(write_fd)

    def test_bytes_of_a_read_cancelled_while_it_waits_go_to_the_next_read(self, run: Run) -> None:
        read_fd, write_fd = os.pipe()

        async def scenario() -> None:
            f = AsyncFile(read_fd, "rb", owns_fd=True)
            waiting = f.read(3)
            await asyncio.sleep(0.02)  # in the kernel or the waiter by now
            waiting.cancel()
            os.write(write_fd, b"abc")
            await asyncio.sleep(0.02)
            os.write(write_fd, b"def")
            os.close(write_fd)
            assert await f.read(-1) == b"abcdef"
            await f.close()

        for _ in range(5):
            run(scenario())
            read_fd, write_fd = os.pipe()
        os.close(read_fd)
        os.close(write_fd)

    def test_idle_pipes_leave_the_workers_to_other_files(
        self, run_python: RunPython, loop_kind: str
    ) -> None:
        # A fresh process, so that the pool starts with two workers.
        done = run_python(
            f"""
            import asyncio, os, quillmoss, uvloop
            loops = {{"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}}
            new_loop = loops["{loop_kind}"]
            quillmoss.configure({{"io_worker_count": 2}})
            path = "data"
            with open(path, "wb") as f:
                f.write(b"x" * 100_000)
            pipes = [os.pipe() for _ in range(4)]

            async def scenario():
                waiting = [quillmoss.AsyncFile(r, "rb").read(1) for r, _ in pipes]
                f = quillmoss.AsyncFile(path)
                assert await asyncio.wait_for(f.read(-1), 5) == b"x" * 100_000
                for _, w in pipes:
                    os.write(w, b"!")
                assert await asyncio.gather(*waiting) == [b"!"] * 4
                await f.close()

            with asyncio.Runner(loop_factory=new_loop) as runner:
                runner.run(scenario())
            print("ok")
            """,
            timeout=30,
        )
        assert done.stdout.strip() == "ok", done.stderr

    def test_reads_of_a_socket_never_hold_back_what_is_sent_to_it(self, run: Run) -> None:
        import socket

        ours, theirs = socket.socketpair()

        def echo_upper() -> None:
            theirs.sendall(theirs.recv(100).upper())

        async def scenario() -> None:
            f = AsyncFile(ours.detach(), "r+b", owns_fd=True)
            reading = f.read(100)  # waits for the reply
            threading.Thread(target=echo_upper, daemon=True).start()
            assert await asyncio.wait_for(f.write(b"ping"), 5) == 4
            assert await asyncio.wait_for(reading, 5) == b"PING"
            await f.close()

        run(scenario())
        theirs.close()

    def test_a_whole_write_outlives_its_dropped_file(self, run: Run) -> None:
        read_fd, write_fd = os.pipe()
        data = os.urandom(1 << 20)
        sink: list[bytes] = []
        reader = _pipe_reader_thread(read_fd, sink)

        async def scenario() -> None:
            # The file object is gone before the pipe has taken the rest.
            assert await AsyncFile(write_fd, "wb", owns_fd=True).write(data) == len(data)

        run(scenario())
        reader.join(10)
        assert b"".join(sink) == data


class TestCancelledWaitingSteps:
    def test_cancelled_steps_never_run_even_when_the_loop_sees_it_late(
        self, run: Run, make_file: MakeFile
    ) -> None:
        dirty = os.urandom(1 << 20) * 32
        path = make_file(b"")

        async def scenario() -> None:
            f = AsyncFile(path, "r+b")
            for _ in range(20):
                # The fsync of 32 MiB just written is still running when the
                # rest is issued (a read of cached data may already be done,
                # and its chain free, before the call returns).
                await f.write_at(0, dirty)
                first = f.flush()
                if not first.done():
                    break
                await first
            assert not first.done()
            cancelled: list[asyncio.Future[Any]] = [f.read(10), f.write(b"CANCELLED"), f.seek(5)]
            after = f.read(10)
            for future in cancelled:
                future.cancel()
            time.sleep(0.3)  # the loop is busy while the flush ends
            await first
            assert await after == dirty[:10]
            assert await f.tell() == 10
            await f.close()

        run(scenario())
        with open(path, "rb") as written:
            assert b"CANCELLED" not in written.read()


def test_a_lent_descriptor_that_appends_moves_the_position_to_the_end(
    run: Run, make_file: MakeFile
) -> None:
    path = make_file(TEN)
    fd = os.open(path, os.O_RDWR | os.O_APPEND)

    async def scenario() -> None:
        f = AsyncFile(fd, "r+b")
        await f.write(b"F")
        assert await f.tell() == 11
        assert await f.read(5) == b""
        await f.close()

    try:
        run(scenario())
    finally:
        os.close(fd)
