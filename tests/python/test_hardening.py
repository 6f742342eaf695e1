"""Faults, load and bad input: the library keeps working, loses no data and
never crashes or hangs."""

import asyncio
import errno
import os
import pathlib
import random
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quillmoss
from conftest import open_fd_count
from fixture_types import MakeFile, MountTmpfs, Run, RunPython
from quillmoss import AsyncFile

# AddressSanitizer keeps freed memory in quarantine: memory figures mean
# nothing under it.
SANITIZED = os.environ.get("QUILLMOSS_SANITIZED") == "1"


def test_ten_thousand_short_loops_keep_threads_and_descriptors_bounded(
    run_python: RunPython,
) -> None:
    result = run_python(
        """
        import asyncio, os, tempfile, quillmoss

        path = os.path.join(tempfile.mkdtemp(), "f")

        def resources():
            return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

        def rss_kib():
            for line in open("/proc/self/status"):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])

        async def once(i):
            f = await quillmoss.open_async(path, "w+b")
            payload = i.to_bytes(4, "little") * 25
            assert await f.write(payload) == 100
            assert await f.read_at(0) == payload
            await f.close()

        for i in range(200):
            asyncio.run(once(i))
        threads, fds = resources()
        rss = rss_kib()
        for i in range(10_000):
            asyncio.run(once(i))
        after_threads, after_fds = resources()
        # Kernel io_uring workers come and go on their own; allow a few.
        assert after_threads <= threads + 4, (threads, after_threads)
        assert after_fds <= fds + 2, (fds, after_fds)
        print((rss_kib() - rss) / 10_000)
        """,
        timeout=240,
    )
    assert result.returncode == 0, result.stderr
    growth_kib_per_loop = float(result.stdout)
    if not SANITIZED:
        assert growth_kib_per_loop < 4, growth_kib_per_loop


def test_forked_children_use_the_module(run_python: RunPython) -> None:
    result = run_python(
        """
        import asyncio, os, tempfile, quillmoss, multiprocessing as mp

        path = os.path.join(tempfile.mkdtemp(), "f")
        with open(path, "wb") as out:
            out.write(b"0123456789")

        async def use():
            f = await quillmoss.open_async(path)
            data = await f.read()
            await f.close()
            return data

        def child(queue):
            queue.put(asyncio.run(use()))

        if __name__ == "__main__":
            assert asyncio.run(use()) == b"0123456789"  # pool and ring now exist
            ctx = mp.get_context("fork")
            queue = ctx.Queue()
            children = [ctx.Process(target=child, args=(queue,)) for _ in range(3)]
            for p in children:
                p.start()
            for p in children:
                p.join(30)
            assert [p.exitcode for p in children] == [0, 0, 0]
            assert [queue.get(timeout=5) for _ in children] == [b"0123456789"] * 3
            assert asyncio.run(use()) == b"0123456789"
            print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.fixture
def small_tmpfs(mount_tmpfs: MountTmpfs) -> pathlib.Path:
    return mount_tmpfs("1m")


def test_disk_full_fails_the_write_and_keeps_earlier_data(
    run: Run, small_tmpfs: pathlib.Path
) -> None:
    path = str(small_tmpfs / "full.bin")
    early = os.urandom(256 * 1024)

    async def scenario() -> None:
        f = AsyncFile(path, "w+b")
        assert await f.write(early) == len(early)
        with pytest.raises(OSError) as caught:
            for _ in range(8):
                await f.write(os.urandom(256 * 1024))
        assert caught.value.errno == errno.ENOSPC
        assert caught.value.strerror == "I/O operation failed"
        assert await f.read_at(0, len(early)) == early
        await f.close()

    run(scenario())


def test_closed_descriptor_number_adopted(run: Run) -> None:
    # A high number: the kernel hands out the lowest free one, so no ring or
    # file opened meanwhile takes it over.
    fd = 900
    with pytest.raises(OSError):
        os.fstat(fd)

    async def scenario() -> None:
        f = AsyncFile(fd, "r+b", False)
        with pytest.raises(OSError) as caught:
            await f.write(b"x")
        assert caught.value.errno == errno.EBADF
        # Not an empty file: a read must not pass for its end.
        with pytest.raises(OSError) as caught:
            await f.read()
        assert caught.value.errno == errno.EBADF

    run(scenario())


def test_loop_closed_with_operations_in_flight(run_python: RunPython) -> None:
    result = run_python(
        """
        import asyncio, os, time, quillmoss
        r, w = os.pipe()
        loop = asyncio.new_event_loop()

        async def start():
            f = quillmoss.AsyncFile(r, "rb", False)
            return [f.read(1) for _ in range(4)]

        futures = loop.run_until_complete(start())
        loop.close()
        os.write(w, b"abcd")
        time.sleep(0.3)  # completions arrive for a loop that is gone
        quillmoss.cleanup()
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_cancel_storm(run: Run, make_file: MakeFile, capfd: pytest.CaptureFixture[str]) -> None:
    data = os.urandom(4096 * 64)
    path = make_file(data)

    async def warm_up() -> None:
        await AsyncFile(path).read(1)

    # A closed loop's ring is released when the next loop binds: measure in
    # that steady state, with one earlier loop's ring still around.
    run(warm_up())
    baseline = open_fd_count()

    async def scenario() -> None:
        f = AsyncFile(path)
        rng = random.Random(7)
        tasks = []
        for i in range(100_000):
            tasks.append(asyncio.ensure_future(f.read_at((i % 64) * 4096, 4096)))
            if i % 1000 == 999:
                for task in rng.sample(tasks[-1000:], 300):
                    task.cancel()
                await asyncio.sleep(0)
        results = await asyncio.gather(*tasks, return_exceptions=True)
        for i, outcome in enumerate(results):
            if not isinstance(outcome, asyncio.CancelledError):
                assert outcome == data[(i % 64) * 4096 : (i % 64 + 1) * 4096]
        for _ in range(500):
            if quillmoss.debug_batcher_outstanding() == 0:
                break
            await asyncio.sleep(0.01)
        assert quillmoss.debug_batcher_outstanding() == 0
        await f.close()

    run(scenario())
    assert open_fd_count() <= baseline
    captured = capfd.readouterr()
    assert captured.err == "" and captured.out == ""


def mode_model(mode: str) -> tuple[str | None, int | None, bool | None]:
    """What a mode string must mean: (error message or None, flags, append)."""
    has = {c: c in mode for c in "rwax+"}
    if has["x"] and has["w"]:
        return "Invalid mode: cannot combine x and w", None, None
    if not (has["r"] or has["w"] or has["a"] or has["x"]):
        return "Invalid mode: missing mode character", None, None
    access = os.O_RDWR if has["+"] else os.O_WRONLY
    if has["x"] and has["a"]:
        return None, access | os.O_CREAT | os.O_APPEND, True
    if has["x"]:
        return None, access | os.O_CREAT | os.O_EXCL, False
    if has["w"]:
        return None, access | os.O_CREAT | os.O_TRUNC, has["a"]
    if has["a"]:
        return None, access | os.O_CREAT | os.O_APPEND, True
    return None, os.O_RDWR if has["+"] else os.O_RDONLY, False


@settings(
    max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(mode=st.text(alphabet="rwax+btU\u00e9 ", max_size=6))
def test_mode_grammar_matches_its_model(tmp_path: pathlib.Path, mode: str) -> None:
    error, flags, _append = mode_model(mode)
    path = tmp_path / "modes.bin"
    path.write_bytes(b"abc")
    fd = os.open(path, os.O_RDWR)
    try:
        if error is not None:
            with pytest.raises(ValueError, match=f"^{error}$"):
                AsyncFile(str(path), mode)
            with pytest.raises(ValueError, match=f"^{error}$"):
                AsyncFile(fd, mode, True)
            os.fstat(fd)  # the adopted descriptor stays open
            assert path.read_bytes() == b"abc"
            return
        assert flags is not None, "the model gives flags to every valid mode"
        f = AsyncFile(fd, mode, False)
        f._close_impl()
        if flags & os.O_EXCL:
            with pytest.raises(FileExistsError):
                AsyncFile(str(path), mode)
            return
        f = AsyncFile(str(path), mode)
        got = __import__("fcntl").fcntl(f.fileno(), __import__("fcntl").F_GETFL)
        assert got & os.O_ACCMODE == flags & os.O_ACCMODE
        assert bool(got & os.O_APPEND) == bool(flags & os.O_APPEND)
        assert path.stat().st_size == (0 if flags & os.O_TRUNC else 3)
        f._close_impl()
    finally:
        os.close(fd)


INTS = st.one_of(
    st.integers(min_value=-(2**70), max_value=2**70),
    st.sampled_from([-1, 0, 1, 2**63 - 1, -(2**63)]),
)
ANYTHING = st.one_of(
    INTS, st.none(), st.text(max_size=3), st.binary(max_size=8), st.floats(allow_nan=True)
)


@settings(
    max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    method=st.sampled_from(
        ["read", "read_at", "write_at", "seek", "truncate", "readinto", "write"]
    ),
    args=st.lists(ANYTHING, max_size=3),
)
def test_any_arguments_give_only_documented_errors(
    tmp_path: pathlib.Path, method: str, args: list[Any]
) -> None:
    path = tmp_path / "args.bin"
    path.write_bytes(b"0123456789")

    async def scenario() -> None:
        f = AsyncFile(str(path), "r+b")
        try:
            outcome = getattr(f, method)(*args)
        except (TypeError, ValueError, OverflowError):
            return
        try:
            await asyncio.wait_for(outcome, 5)
        except (ValueError, OSError):
            pass
        finally:
            f._close_impl()

    asyncio.run(scenario())


def test_a_million_operations_leak_neither_memory_nor_objects(run_python: RunPython) -> None:
    result = run_python(
        """
        import asyncio, gc, os, tempfile, quillmoss

        path = os.path.join(tempfile.mkdtemp(), "f")
        with open(path, "wb") as out:
            out.write(os.urandom(4096 * 16))

        def rss_kib():
            for line in open("/proc/self/status"):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])

        async def operations(f, count, block):
            for start in range(0, count, 256):
                await asyncio.gather(*(f.read_at((i % 16) * 4096, 4096) for i in range(block)))

        async def main():
            f = quillmoss.AsyncFile(path, "r+b")
            await operations(f, 100_000, 256)  # warm up: pools, free lists, caches
            gc.collect()
            objects, rss = len(gc.get_objects()), rss_kib()
            await operations(f, 1_000_000, 256)
            gc.collect()
            print(len(gc.get_objects()) - objects, rss_kib() - rss)

        asyncio.run(main())
        """,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    object_growth, rss_growth_kib = map(int, result.stdout.split())
    assert object_growth <= 50, object_growth
    if not SANITIZED:
        assert rss_growth_kib < 1024, rss_growth_kib


def test_objects_handed_to_operations_are_released(run: Run, make_file: MakeFile) -> None:
    import gc
    import sys
    import weakref

    path = make_file(b"0123456789")

    async def settled(loop: asyncio.AbstractEventLoop) -> int:
        await asyncio.sleep(0.02)  # let callbacks already run drop their handles
        gc.collect()
        return sys.getrefcount(loop)

    async def scenario() -> None:
        loop = asyncio.get_running_loop()
        f = AsyncFile(path, "r+b")
        data = bytearray(b"abc")
        target = bytearray(4)

        async def one_round() -> list[weakref.ref[asyncio.Future[Any]]]:
            futures: list[asyncio.Future[Any]] = [
                f.write_at(0, data),
                f.readinto(target),
                f.read_at(0, 4),
                f.flush(),
            ]
            watchers = [weakref.ref(future) for future in futures]
            await asyncio.gather(*futures)
            del futures
            return watchers

        await one_round()  # binding and the loop's batcher hold the loop from here on
        before = await settled(loop), sys.getrefcount(data), sys.getrefcount(target)
        for _ in range(50):
            watchers = await one_round()
        after = await settled(loop), sys.getrefcount(data), sys.getrefcount(target)
        assert all(w() is None for w in watchers)
        assert after == before
        await f.close()

    run(scenario())
