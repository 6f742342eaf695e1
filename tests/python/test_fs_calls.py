"""The native calls under quillmoss.os, shutil, Path and tempfile
(quillmoss._fs): what only they decide, beyond what the public layers'
oracle tables show: every field of a stat result, a directory streamed in
small chunks, copies across file systems, whole-file reads of files that
report no size, atomic rewrites and their failures, descriptors never lost
to a cancelled open, and calls in flight when cleanup() runs."""

import asyncio
import contextlib
import errno
import os
import pathlib
import stat
import threading
import time

import pytest

import quillmoss
from fixture_types import MountTmpfs, Run, RunPython
from quillmoss import _fs

STAT_FIELDS = [
    "st_mode",
    "st_ino",
    "st_dev",
    "st_nlink",
    "st_uid",
    "st_gid",
    "st_size",
    "st_atime",
    "st_mtime",
    "st_ctime",
    "st_atime_ns",
    "st_mtime_ns",
    "st_ctime_ns",
    "st_blksize",
    "st_blocks",
    "st_rdev",
]


def error_of(call: object) -> tuple[type[BaseException], tuple[object, ...], object, object]:
    assert isinstance(call, OSError)
    return type(call), call.args, call.filename, call.filename2


@pytest.mark.parametrize(
    "path",
    ["/dev/null", "/proc/self/status", ".", "/"],
    ids=["char-device", "proc", "relative", "root"],
)
def test_stat_gives_every_field_os_stat_gives(run: Run, path: str) -> None:
    got = run(_fs.stat(path))
    expected = os.stat(path)
    assert type(got) is os.stat_result
    for field in STAT_FIELDS:
        if field.startswith("st_a") and path.startswith("/proc"):
            continue  # /proc's times are the moment of the call
        assert getattr(got, field) == getattr(expected, field), field
    assert tuple(got) == tuple(expected) or path.startswith("/proc")


def test_stat_of_a_descriptor_and_without_following(run: Run, tmp_path: pathlib.Path) -> None:
    target = tmp_path / "target"
    target.write_bytes(b"12345")
    (tmp_path / "link").symlink_to(target)
    with open(target, "rb") as f:
        assert run(_fs.stat(f.fileno())) == os.stat(f.fileno())
    assert run(_fs.stat(tmp_path / "link", follow_symlinks=False)) == os.lstat(tmp_path / "link")
    dir_fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        assert run(_fs.stat("link", dir_fd=dir_fd)) == os.stat(target)
    finally:
        os.close(dir_fd)


@pytest.mark.parametrize(
    ("name", "call", "oracle"),
    [
        ("stat", lambda p: _fs.stat(p / "missing"), lambda p: os.stat(p / "missing")),
        ("stat-enotdir", lambda p: _fs.stat(p / "file" / "x"), lambda p: os.stat(p / "file" / "x")),
        ("stat-bad-fd", lambda p: _fs.stat(987654), lambda p: os.stat(987654)),
        (
            "rename",
            lambda p: _fs.rename(p / "missing", p / "x"),
            lambda p: os.rename(p / "missing", p / "x"),
        ),
        (
            "rename-dir-over-file",
            lambda p: _fs.rename(p / "dir", p / "file"),
            lambda p: os.rename(p / "dir", p / "file"),
        ),
        ("unlink-dir", lambda p: _fs.unlink(p / "dir"), lambda p: os.unlink(p / "dir")),
        ("rmdir-file", lambda p: _fs.rmdir(p / "file"), lambda p: os.rmdir(p / "file")),
        ("mkdir-exists", lambda p: _fs.mkdir(p / "dir"), lambda p: os.mkdir(p / "dir")),
        (
            "link-exists",
            lambda p: _fs.link(p / "file", p / "dir"),
            lambda p: os.link(p / "file", p / "dir"),
        ),
        (
            "symlink-exists",
            lambda p: _fs.symlink(p / "file", p / "dir"),
            lambda p: os.symlink(p / "file", p / "dir"),
        ),
        ("readlink-file", lambda p: _fs.readlink(p / "file"), lambda p: os.readlink(p / "file")),
        (
            "readlink-bytes",
            lambda p: _fs.readlink(bytes(p / "missing")),
            lambda p: os.readlink(bytes(p / "missing")),
        ),
        ("statvfs", lambda p: _fs.statvfs(p / "missing"), lambda p: os.statvfs(p / "missing")),
        (
            "truncate-dir",
            lambda p: _fs.truncate(p / "dir", 0),
            lambda p: os.truncate(p / "dir", 0),
        ),
        (
            "chmod",
            lambda p: _fs.chmod(p / "missing", 0o600),
            lambda p: os.chmod(p / "missing", 0o600),
        ),
        (
            "utime",
            lambda p: _fs.utime(p / "missing", ns=(1, 2)),
            lambda p: os.utime(p / "missing", ns=(1, 2)),
        ),
        (
            "open",
            lambda p: _fs.open_fd(p / "missing", os.O_RDONLY),
            lambda p: os.open(p / "missing", os.O_RDONLY),
        ),
        ("close", lambda p: _fs.close_fd(987654), lambda p: os.close(987654)),
        ("fsync", lambda p: _fs.fsync(987654), lambda p: os.fsync(987654)),
    ],
)
def test_errors_are_the_os_modules(
    run: Run, tmp_path: pathlib.Path, name: str, call: object, oracle: object
) -> None:
    (tmp_path / "file").write_bytes(b"x")
    (tmp_path / "dir").mkdir()
    (tmp_path / "dir" / "inside").write_bytes(b"")

    async def attempt() -> BaseException:
        try:
            await call(tmp_path)  # type: ignore[operator]
        except OSError as error:
            return error
        raise AssertionError(f"{name}: no error")

    got = run(attempt())
    with pytest.raises(OSError) as expected:
        oracle(tmp_path)  # type: ignore[operator]
    assert error_of(got) == error_of(expected.value)


@pytest.mark.parametrize(
    ("path", "message"),
    [
        ("a\0b", "embedded null byte"),
        (b"a\0b", "stat: embedded null character in path"),
    ],
)
def test_path_arguments_are_refused_as_os_refuses_them(path: object, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        os.stat(path)  # type: ignore[arg-type]
    with pytest.raises(ValueError, match=message):
        _fs._kernel_path("stat", "path", path, allow_fd=True)
    with pytest.raises(TypeError) as expected:
        os.rename(1, "b")  # type: ignore[arg-type]
    with pytest.raises(TypeError) as got:
        _fs._kernel_path("rename", "src", 1)
    assert str(got.value) == str(expected.value)


def test_a_directory_read_in_small_chunks_gives_every_entry_once(
    run: Run, tmp_path: pathlib.Path
) -> None:
    # Each chunk stops inside what one getdents gave: the rest must come
    # with the next chunk, neither lost nor repeated.
    names = {f"entry-{i:04d}-{'x' * (i % 40)}" for i in range(1500)}
    for name in names:
        (tmp_path / name).touch()

    async def read_all(most: int) -> list[bytes]:
        fd = await _fs.open_fd(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
        seen: list[bytes] = []
        try:
            while chunk := await _fs.read_dir(fd, most):
                assert len(chunk) <= most
                seen.extend(entry[0] for entry in chunk)
        finally:
            await _fs.close_fd(fd)
        return seen

    for most in (1, 7, 500):
        seen = run(read_all(most))
        assert len(seen) == len(names)
        assert {os.fsdecode(name) for name in seen} == names


def test_directory_entries_say_their_kind_and_their_targets(
    run: Run, tmp_path: pathlib.Path
) -> None:
    (tmp_path / "file").write_bytes(b"")
    (tmp_path / "dir").mkdir()
    (tmp_path / "to-dir").symlink_to(tmp_path / "dir")
    (tmp_path / "dangling").symlink_to(tmp_path / "missing")
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    os.mkfifo(tmp_path / "fifo")
    name = b"not-utf8-\xff"
    open(bytes(tmp_path) + b"/" + name, "wb").close()

    async def entries() -> dict[bytes, tuple[int, int, int]]:
        fd = await _fs.open_fd(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            chunk = await _fs.read_dir(fd, 100)
            assert await _fs.read_dir(fd, 100) == []
        finally:
            await _fs.close_fd(fd)
        return {entry[0]: entry[1:] for entry in chunk}

    got = run(entries())
    expected = {}
    for entry in os.scandir(bytes(tmp_path)):
        own = stat.S_IFMT(entry.stat(follow_symlinks=False).st_mode)
        try:
            target = stat.S_IFMT(entry.stat().st_mode)
        except OSError as error:
            target = -(error.errno or 0)
        expected[entry.name] = (own, entry.inode(), target)
    assert got == expected
    assert got[b"dangling"][2] == -errno.ENOENT
    assert got[b"loop"][2] == -errno.ELOOP


def test_copies_within_and_across_file_systems(
    run: Run, tmp_path: pathlib.Path, mount_tmpfs: MountTmpfs
) -> None:
    content = os.urandom(3 * 1024 * 1024 + 17)
    source = tmp_path / "source"
    source.write_bytes(content)
    other = mount_tmpfs("16m")

    async def copy(destination: pathlib.Path, skip: int) -> int:
        src = await _fs.open_fd(source, os.O_RDONLY)
        dst = await _fs.open_fd(destination, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.lseek(src, skip, os.SEEK_SET)
            return await _fs.copy_data(src, dst)
        finally:
            await _fs.close_fd(src)
            await _fs.close_fd(dst)

    for destination, skip in ((tmp_path / "same", 0), (other / "across", 1000)):
        assert run(copy(destination, skip)) == len(content) - skip
        assert destination.read_bytes() == content[skip:]


def test_a_copy_that_fills_the_disk_says_so(
    run: Run, tmp_path: pathlib.Path, mount_tmpfs: MountTmpfs
) -> None:
    source = tmp_path / "source"
    source.write_bytes(os.urandom(512 * 1024))
    small = mount_tmpfs("64k")

    async def copy() -> int:
        src = await _fs.open_fd(source, os.O_RDONLY)
        dst = await _fs.open_fd(small / "copy", os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            return await _fs.copy_data(src, dst)
        finally:
            await _fs.close_fd(src)
            await _fs.close_fd(dst)

    with pytest.raises(OSError) as raised:
        run(copy())
    assert raised.value.errno == errno.ENOSPC


@pytest.mark.parametrize(
    "path", ["/proc/self/status", "/proc/self/maps", "/sys/kernel/mm/transparent_hugepage/enabled"]
)
def test_whole_reads_go_on_past_a_reported_size_of_zero(run: Run, path: str) -> None:
    if not os.path.exists(path):
        pytest.skip(f"{path} is not on this machine")
    with open(path, "rb") as f:
        expected = f.read()
    assert os.stat(path).st_size in (0, 4096)
    got = run(_fs.read_file(path))
    if path.endswith("status") or path.endswith("maps"):
        # Both change with the process: compare their first line and shape.
        assert got.split(b"\n", 1)[0] == expected.split(b"\n", 1)[0]
        assert len(got) > 100
    else:
        assert got == expected


def test_whole_reads_of_large_files_and_their_errors(run: Run, tmp_path: pathlib.Path) -> None:
    content = os.urandom(5 * 1024 * 1024 + 3)
    (tmp_path / "big").write_bytes(content)
    assert run(_fs.read_file(tmp_path / "big")) == content
    (tmp_path / "empty").write_bytes(b"")
    assert run(_fs.read_file(tmp_path / "empty")) == b""
    for missing, oracle in (
        (tmp_path / "missing", FileNotFoundError),
        (tmp_path, IsADirectoryError),
    ):
        with pytest.raises(oracle) as raised:
            run(_fs.read_file(missing))
        with pytest.raises(oracle) as expected:
            pathlib.Path(missing).read_bytes()
        assert error_of(raised.value)[:3] == error_of(expected.value)[:3]


@pytest.mark.parametrize("size", [0, 1, 16383, 16384, 16385, (1 << 20) - 1, 1 << 20, (1 << 20) + 1])
def test_read_bytes_on_both_roads_gives_what_the_built_in_gives(
    run: Run, tmp_path: pathlib.Path, size: int
) -> None:
    # Small cached files are read on the loop thread, larger ones (and any
    # the caches cannot answer) by a worker: the bytes are the same.
    content = os.urandom(size)
    path = tmp_path / "f"
    path.write_bytes(content)
    assert run(quillmoss.read_bytes(path)) == content
    assert run(quillmoss.read_bytes(os.fsencode(path))) == content


def test_read_bytes_of_a_fifo_waits_for_its_writer(run: Run, tmp_path: pathlib.Path) -> None:
    # Opened without waiting, a FIFO with no writer yet would read as empty:
    # the read must wait for the writer as the built-in's does.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def write_later() -> None:
        time.sleep(0.2)
        with open(fifo, "wb") as writer:
            writer.write(b"late news")

    writer = threading.Thread(target=write_later)
    writer.start()
    try:
        assert run(quillmoss.read_bytes(fifo)) == b"late news"
    finally:
        writer.join()


def test_read_bytes_from_the_cache_lets_the_loop_run(run: Run, tmp_path: pathlib.Path) -> None:
    path = tmp_path / "f"
    path.write_bytes(b"x" * 4096)

    async def scenario() -> int:
        ticks = 0

        async def ticker() -> None:
            nonlocal ticks
            while True:
                await asyncio.sleep(0)
                ticks += 1

        ticking = asyncio.ensure_future(ticker())
        await asyncio.sleep(0)
        seen = ticks
        for _ in range(5000):
            assert await quillmoss.read_bytes(path) == b"x" * 4096
        ticking.cancel()
        return ticks - seen

    # Answered at once while the loop's in-place window is open, the reads
    # still hand the loop over once it closes.
    assert run(scenario()) > 0


def test_read_bytes_in_a_row_never_runs_out_of_descriptors(
    tmp_path: pathlib.Path, run_python: RunPython
) -> None:
    # Reads answered on the loop thread hand their descriptors to the closing
    # thread: however far behind it falls, a program that holds one file at
    # a time must never meet its descriptor limit.
    (tmp_path / "small").write_bytes(b"s" * 100)
    code = f"""
import asyncio, os, resource
import quillmoss
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
path = {str(tmp_path / "small")!r}

async def main():
    for _ in range(20000):
        assert await quillmoss.read_bytes(path) == b"s" * 100
        os.close(os.open(path, os.O_RDONLY))

asyncio.run(main())
print("ok")
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


@pytest.mark.skipif(
    os.environ.get("QUILLMOSS_SANITIZED") == "1",
    reason="the address sanitizer's shadow memory cannot live under an address-space limit",
)
def test_a_cancelled_whole_read_of_an_endless_file_stops(run_python: RunPython) -> None:
    # /dev/zero never ends: the worker's read grows its buffer until memory
    # runs out. Once the caller gave up, it must stop rather than go on
    # filling memory for nobody.
    code = """
import asyncio, resource
import quillmoss
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

def rss_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096 >> 20

async def main():
    try:
        await asyncio.wait_for(quillmoss.read_bytes("/dev/zero"), 0.2)
    except asyncio.TimeoutError:
        pass
    await asyncio.sleep(1.0)
    return rss_mib()

print(asyncio.run(main()))
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 256, f"{done.stdout.strip()} MiB resident after the cancel"


def leftovers(directory: pathlib.Path, keep: set[str]) -> set[str]:
    return {name for name in os.listdir(directory)} - keep


@pytest.mark.parametrize("durable", [False, True])
def test_atomic_rewrites_keep_the_targets_bits_and_follow_its_link(
    run: Run, tmp_path: pathlib.Path, durable: bool
) -> None:
    target = tmp_path / "target"
    target.write_bytes(b"old content")
    target.chmod(0o640)
    (tmp_path / "link").symlink_to("target")
    run(_fs.write_file(tmp_path / "link", b"new", atomic=True, durable=durable))
    assert target.read_bytes() == b"new"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert (tmp_path / "link").is_symlink()
    fresh = tmp_path / "fresh"
    run(_fs.write_file(fresh, b"x", mode=0o666, atomic=True, durable=durable))
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(fresh.stat().st_mode) == 0o666 & ~umask
    assert leftovers(tmp_path, {"target", "link", "fresh"}) == set()


def test_failed_atomic_rewrites_leave_the_target_and_no_temporary(
    run: Run, tmp_path: pathlib.Path, run_python: RunPython
) -> None:
    target = tmp_path / "target"
    target.write_bytes(b"old")
    (tmp_path / "dir").mkdir()
    for path, exception in (
        (tmp_path / "dir", IsADirectoryError),
        (tmp_path / "missing" / "target", FileNotFoundError),
    ):
        with pytest.raises(exception) as raised:
            run(_fs.write_file(path, b"new", atomic=True))
        assert raised.value.filename == str(path)
    # A file too large for the process's limit: EFBIG, the old content stays.
    code = f"""
import asyncio, resource, signal
from quillmoss import _fs
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
try:
    asyncio.run(_fs.write_file({str(target)!r}, b"x" * 5000, atomic=True))
except OSError as error:
    print(error.errno, error.filename)
"""
    done = run_python(code)
    assert done.stdout.split() == [str(errno.EFBIG), str(target)], done.stderr
    assert target.read_bytes() == b"old"
    assert leftovers(tmp_path, {"target", "dir"}) == set()


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into read-only directories")
def test_atomic_rewrite_in_a_read_only_directory_names_the_target(
    run: Run, tmp_path: pathlib.Path
) -> None:
    target = tmp_path / "target"
    target.write_bytes(b"old")
    tmp_path.chmod(0o555)
    try:
        with pytest.raises(PermissionError) as raised:
            run(_fs.write_file(target, b"new", atomic=True))
        assert raised.value.filename == str(target)
    finally:
        tmp_path.chmod(0o755)
    assert target.read_bytes() == b"old"


def test_a_cancelled_open_loses_no_descriptor(run: Run, tmp_path: pathlib.Path) -> None:
    # The invariants plugin fails the test when a descriptor outlives it.
    (tmp_path / "file").write_bytes(b"x")

    async def cancel_opens() -> None:
        for _ in range(50):
            task = asyncio.ensure_future(_fs.open_fd(tmp_path / "file", os.O_RDONLY))
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        await asyncio.sleep(0.05)  # the opens that ran on close what they made

    run(cancel_opens())


def test_cleanup_settles_calls_in_flight(run: Run, tmp_path: pathlib.Path) -> None:
    (tmp_path / "big").write_bytes(os.urandom(8 * 1024 * 1024))

    async def calls_then_cleanup() -> list[object]:
        tasks: list[asyncio.Future[object]] = [
            asyncio.ensure_future(_fs.read_file(tmp_path / "big")) for _ in range(8)
        ]
        tasks += [asyncio.ensure_future(_fs.stat(tmp_path)) for _ in range(8)]
        await asyncio.sleep(0)
        quillmoss.cleanup()
        results: list[object] = await asyncio.wait_for(
            asyncio.gather(*tasks, return_exceptions=True), timeout=10
        )
        # A later call works again.
        assert (await _fs.stat(tmp_path)).st_ino == os.stat(tmp_path).st_ino
        return results

    for result in run(calls_then_cleanup()):
        assert isinstance(result, (bytes, os.stat_result, BaseException))


@pytest.mark.skipif(
    os.environ.get("QUILLMOSS_SANITIZED") == "1",
    reason="the address sanitizer's shadow memory cannot live under an address-space limit",
)
def test_a_whole_read_too_large_for_memory_raises_memory_error(
    tmp_path: pathlib.Path, run_python: RunPython
) -> None:
    # The read's buffer is made on a worker thread: running out of memory
    # there must reach the caller as the built-in read's MemoryError, not
    # end the process.
    sparse = tmp_path / "sparse"
    with open(sparse, "wb") as f:
        f.truncate(3 << 30)
    code = f"""
import asyncio, resource
from quillmoss import _fs
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
try:
    asyncio.run(_fs.read_file({str(sparse)!r}))
except MemoryError:
    print("MemoryError")
"""
    done = run_python(code)
    assert (done.returncode, done.stdout.strip()) == (0, "MemoryError"), done.stderr


def test_opening_a_fifo_waits_for_its_other_end_as_os_open(
    run: Run, tmp_path: pathlib.Path
) -> None:
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    async def write_to_a_late_reader() -> bytes:
        loop = asyncio.get_running_loop()

        def read_later() -> bytes:
            time.sleep(0.2)
            with open(fifo, "rb") as f:
                return f.read()

        reading = loop.run_in_executor(None, read_later)
        fd = await _fs.open_fd(fifo, os.O_WRONLY)
        os.write(fd, b"through")
        await _fs.close_fd(fd)
        return await reading

    assert run(write_to_a_late_reader()) == b"through"


def test_atomic_rewrites_write_through_what_they_must_not_replace(
    run: Run, tmp_path: pathlib.Path
) -> None:
    # A dangling link: the file it names is made, the link stays.
    (tmp_path / "dangling").symlink_to("made-by-the-write")
    run(_fs.write_file(tmp_path / "dangling", b"new", atomic=True))
    assert (tmp_path / "dangling").is_symlink()
    assert (tmp_path / "made-by-the-write").read_bytes() == b"new"
    # A FIFO is written to, as an open for writing would.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    async def write_to_fifo() -> bytes:
        loop = asyncio.get_running_loop()

        def read() -> bytes:
            with open(fifo, "rb") as f:
                return f.read()

        reading = loop.run_in_executor(None, read)
        await _fs.write_file(fifo, b"piped", atomic=True)
        return await reading

    assert run(write_to_fifo()) == b"piped"
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    # A loop of links fails as opening it fails.
    (tmp_path / "loop").symlink_to("loop")
    with pytest.raises(OSError) as raised:
        run(_fs.write_file(tmp_path / "loop", b"x", atomic=True))
    assert raised.value.errno == errno.ELOOP
    assert leftovers(tmp_path, {"dangling", "made-by-the-write", "fifo", "loop"}) == set()


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another owner needs root")
def test_atomic_rewrite_keeps_owner_and_set_id_bits(run: Run, tmp_path: pathlib.Path) -> None:
    target = tmp_path / "target"
    target.write_bytes(b"old")
    os.chown(target, 65534, 65534)
    target.chmod(0o6755)
    run(_fs.write_file(target, b"new", atomic=True))
    info = target.stat()
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (65534, 65534, 0o6755)


def test_link_of_a_symlink_links_it_as_os_link_does(run: Run, tmp_path: pathlib.Path) -> None:
    (tmp_path / "symlink").symlink_to("missing-target")
    os.link(tmp_path / "symlink", tmp_path / "by-os")
    run(_fs.link(tmp_path / "symlink", tmp_path / "by-quillmoss"))
    assert os.readlink(tmp_path / "by-quillmoss") == os.readlink(tmp_path / "by-os")


def test_a_cancelled_copy_stops(run: Run, tmp_path: pathlib.Path) -> None:
    # A copy onto its own growing end never ends by itself: cancelling it
    # must stop the worker, not only the future.
    path = tmp_path / "self"
    path.write_bytes(os.urandom(1 << 20))

    async def cancel_copy() -> None:
        src = os.open(path, os.O_RDONLY)
        dst = os.open(path, os.O_WRONLY | os.O_APPEND)
        try:
            copying = asyncio.ensure_future(_fs.copy_data(src, dst))
            await asyncio.sleep(0.1)
            copying.cancel()
            with pytest.raises(asyncio.CancelledError):
                await copying
            await asyncio.sleep(1.5)  # the step in flight ends
            size = path.stat().st_size
            await asyncio.sleep(0.5)
            assert path.stat().st_size == size
        finally:
            os.close(src)
            os.close(dst)

    run(cancel_copy())


def test_a_cancelled_write_never_lands_after_the_caller_went_on(
    run: Run, tmp_path: pathlib.Path
) -> None:
    target = tmp_path / "target"

    async def cancel_then_write() -> None:
        for atomic in (True, False):
            writing = asyncio.ensure_future(
                _fs.write_file(target, b"A" * (32 << 20), atomic=atomic)
            )
            await asyncio.sleep(0.002)
            writing.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await writing
            await _fs.write_file(target, b"later", atomic=True)
            await asyncio.sleep(0.5)
            assert target.read_bytes() == b"later"

    run(cancel_then_write())
