"""quillmoss.os and quillmoss.os.path against os and os.path on one
prepared tree: the same results and errors for str, bytes and pathlib
arguments, the same tree after each changing call; scandir's entries,
errors, streaming and descriptor release."""

from __future__ import annotations

import asyncio
import functools
import gc
import importlib
import inspect
import os
import pathlib
import resource
import stat
import time
from collections.abc import Callable
from typing import Any

import pytest

import quillmoss.os as qos
from conftest import open_fd_count
from fixture_types import Run
from fs_tree import (
    ARG_KINDS,
    LISTINGS,
    NAMES,
    as_kind,
    async_outcome,
    build_tree,
    build_twin_trees,
    descriptors_in_use,
    hide_file_types,
    outcome,
    snapshot,
)
from quillmoss import _fs


def normalise(value: Any) -> Any:
    """Results made comparable: every stat field to the nanosecond, the
    fixed part of statvfs (free counts move with other tests), listings
    sorted."""
    if isinstance(value, os.stat_result):
        return (tuple(value), value.st_atime_ns, value.st_mtime_ns, value.st_ctime_ns,
                value.st_blocks, value.st_blksize, value.st_rdev)  # fmt: skip
    if isinstance(value, os.statvfs_result):
        return (value.f_bsize, value.f_frsize, value.f_blocks, value.f_files, value.f_flag,
                value.f_namemax, value.f_fsid)  # fmt: skip
    if isinstance(value, list):
        return sorted(value)
    return value


Reader = tuple[Callable[[Any], Any], Callable[[Any], Any]]
READERS: dict[str, Reader] = {
    "stat": (os.stat, qos.stat),
    "stat-nofollow": (
        lambda p: os.stat(p, follow_symlinks=False),
        lambda p: qos.stat(p, follow_symlinks=False),
    ),
    "lstat": (os.lstat, qos.lstat),
    "access-exists": (lambda p: os.access(p, os.F_OK), lambda p: qos.access(p, os.F_OK)),
    "access-rwx": (
        lambda p: os.access(p, os.R_OK | os.W_OK | os.X_OK),
        lambda p: qos.access(p, os.R_OK | os.W_OK | os.X_OK),
    ),
    "readlink": (os.readlink, qos.readlink),
    "listdir": (os.listdir, qos.listdir),
    "statvfs": (os.statvfs, qos.statvfs),
    "exists": (os.path.exists, qos.path.exists),
    "lexists": (os.path.lexists, qos.path.lexists),
    "isfile": (os.path.isfile, qos.path.isfile),
    "isdir": (os.path.isdir, qos.path.isdir),
    "islink": (os.path.islink, qos.path.islink),
    "ismount": (os.path.ismount, qos.path.ismount),
    "getsize": (os.path.getsize, qos.path.getsize),
    "getmtime": (os.path.getmtime, qos.path.getmtime),
    "getatime": (os.path.getatime, qos.path.getatime),
    "getctime": (os.path.getctime, qos.path.getctime),
    "samefile": (lambda p: os.path.samefile(p, "f"), lambda p: qos.path.samefile(p, "f")),
    "abspath": (os.path.abspath, qos.path.abspath),
    "realpath": (os.path.realpath, qos.path.realpath),
    "realpath-strict": (
        lambda p: os.path.realpath(p, strict=True),
        lambda p: qos.path.realpath(p, strict=True),
    ),
}


@pytest.mark.parametrize("reader", READERS)
def test_readers_match_os_on_every_name(
    reader: str, run: Run, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(build_tree(tmp_path / "tree"))
    std, ours = READERS[reader]

    async def differences() -> list[Any]:
        found = []
        for name in NAMES:
            for kind in ARG_KINDS:
                arg = as_kind(name, kind)
                expected = outcome(functools.partial(call_normalised, std, arg))
                got = await async_outcome(functools.partial(await_normalised, ours, arg))
                if got != expected:
                    found.append((name, kind, expected, got))
        return found

    assert run(differences()) == []


def call_normalised(call: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    return normalise(call(*args, **kwargs))


async def await_normalised(call: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    return normalise(await call(*args, **kwargs))


def test_readers_on_mount_points_and_descriptors(run: Run, make_file: Callable[..., str]) -> None:
    path = make_file(b"abc")

    async def scenario() -> None:
        mount_points: list[Any] = ["/", "/proc", b"/proc/", pathlib.Path("/proc/self")]
        for mount_point in mount_points:
            assert await qos.path.ismount(mount_point) == os.path.ismount(mount_point)
        fd, other = os.open(path, os.O_RDONLY), os.open(path, os.O_RDONLY)
        try:
            assert await qos.path.sameopenfile(fd, other)
            assert not await qos.path.sameopenfile(fd, 0)
            assert normalise(await qos.stat(fd)) == normalise(os.stat(fd))
            assert await qos.path.getsize(fd) == 3
        finally:
            os.close(fd)
            os.close(other)

    run(scenario())


def test_getcwd(run: Run, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(tmp_path)

    async def scenario() -> tuple[str, bytes]:
        return await qos.getcwd(), await qos.getcwdb()

    assert run(scenario()) == (os.getcwd(), os.getcwdb())


# Changing calls: (function name, positional arguments, keyword arguments).
# Every name among the arguments is passed as the parametrised kind.
CHANGES: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = [
    ("rename", ("f", "g"), {}),
    ("rename", ("f", "d"), {}),
    ("rename", ("d", "f"), {}),
    ("rename", ("d", "emptydir"), {}),
    ("rename", ("emptydir", "d"), {}),
    ("rename", ("d", "d/sub/inside"), {}),
    ("rename", ("missing", "g"), {}),
    ("rename", ("f", "missing/g"), {}),
    ("rename", ("f", "f/child"), {}),
    ("rename", ("link_dir", "moved_link"), {}),
    ("rename", ("bad\udcffname", "renamed"), {}),
    ("rename", ("f", "nul\0byte"), {}),
    ("replace", ("f", "empty"), {}),
    ("replace", ("d", "f"), {}),
    ("renames", ("f", "n1/n2/f"), {}),
    ("renames", ("chain/a/b", "moved/b"), {}),
    ("renames", ("missing", "n1/x"), {}),
    ("remove", ("f",), {}),
    ("remove", ("d",), {}),
    ("remove", ("link_dir",), {}),
    ("remove", ("missing",), {}),
    ("unlink", ("dangling",), {}),
    ("unlink", ("link_dir/",), {}),
    ("unlink", ("pipe",), {}),
    ("mkdir", ("n",), {}),
    ("mkdir", ("n", 0o700), {}),
    ("mkdir", ("d",), {}),
    ("mkdir", ("missing/n",), {}),
    ("mkdir", ("f/n",), {}),
    ("mkdir", ("dangling",), {}),
    ("makedirs", ("n1/n2/n3",), {}),
    ("makedirs", ("n1/n2",), {"mode": 0o700}),
    ("makedirs", ("n1/./",), {}),
    ("makedirs", ("d",), {}),
    ("makedirs", ("d/sub/",), {"exist_ok": True}),
    ("makedirs", ("f",), {"exist_ok": True}),
    ("makedirs", ("f/x/y",), {"exist_ok": True}),
    ("makedirs", ("dangling/x",), {}),
    ("makedirs", ("link_dir/new/deeper",), {}),
    ("makedirs", ("nul\0byte/x",), {}),
    ("rmdir", ("emptydir",), {}),
    ("rmdir", ("d",), {}),
    ("rmdir", ("f",), {}),
    ("rmdir", ("link_dir",), {}),
    ("rmdir", ("missing",), {}),
    ("removedirs", ("chain/a/b",), {}),
    ("removedirs", ("chain/a/b/",), {}),
    ("removedirs", ("d/sub/deep",), {}),
    ("removedirs", ("missing",), {}),
    ("link", ("f", "hard"), {}),
    ("link", ("link_file", "hard"), {}),
    ("link", ("link_file", "hard"), {"follow_symlinks": False}),
    ("link", ("d", "hard"), {}),
    ("link", ("f", "empty"), {}),
    ("link", ("missing", "hard"), {}),
    ("symlink", ("f", "soft"), {}),
    ("symlink", ("anything", "f"), {}),
    ("symlink", ("d", "soft"), {"target_is_directory": True}),
    ("symlink", ("x", "missing/soft"), {}),
    ("truncate", ("f", 2), {}),
    ("truncate", ("link_file", 10), {}),
    ("truncate", ("d", 0), {}),
    ("truncate", ("missing", 0), {}),
]


def change_id(case: tuple[str, tuple[Any, ...], dict[str, Any]]) -> str:
    name, args, kwargs = case
    return "-".join([name, *map(repr, args), *(f"{k}={v}" for k, v in kwargs.items())])


@pytest.mark.parametrize("kind", ARG_KINDS)
@pytest.mark.parametrize("case", CHANGES, ids=[change_id(c) for c in CHANGES])
def test_changes_match_os(
    case: tuple[str, tuple[Any, ...], dict[str, Any]],
    kind: str,
    run: Run,
    tmp_path: pathlib.Path,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    name, raw_args, kwargs = case
    args = [as_kind(a, kind) if isinstance(a, str) else a for a in raw_args]
    std_tree, our_tree = build_twin_trees(tmp_path)
    monkeypatch.chdir(std_tree)
    expected = outcome(lambda: getattr(os, name)(*args, **kwargs))
    monkeypatch.chdir(our_tree)
    got = run(async_outcome(lambda: getattr(qos, name)(*args, **kwargs)))
    assert got == expected
    assert snapshot(our_tree) == snapshot(std_tree)


def test_sendfile_and_truncate_by_descriptor(run: Run, make_file: Callable[..., str]) -> None:
    source, target = make_file(b"0123456789"), make_file()

    async def scenario() -> None:
        in_fd = os.open(source, os.O_RDONLY)
        out_fd = os.open(target, os.O_WRONLY)
        try:
            assert await qos.sendfile(out_fd, in_fd, 2, 5) == 5
            assert await qos.sendfile(out_fd, in_fd, None, 3) == 3
            await qos.truncate(out_fd, 6)
            with pytest.raises(OSError) as caught:
                await qos.sendfile(out_fd, 999, 0, 1)
            assert caught.value.errno == 9
        finally:
            os.close(in_fd)
            os.close(out_fd)

    run(scenario())
    assert pathlib.Path(target).read_bytes() == b"234560"


# -- scandir ---------------------------------------------------------------


def entry_facts(entry: Any, stat_of: Callable[..., Any]) -> tuple[Any, ...]:
    """Everything an entry answers, errors included."""
    return (
        entry.name,
        entry.path,
        os.fspath(entry),
        repr(entry),
        entry.inode(),
        entry.is_symlink(),
        outcome(entry.is_dir),
        outcome(lambda: entry.is_dir(follow_symlinks=False)),
        outcome(entry.is_file),
        outcome(lambda: entry.is_file(follow_symlinks=False)),
        stat_of(True),
        stat_of(False),
    )


def std_entries(target: Any) -> list[tuple[Any, ...]]:
    def facts(entry: os.DirEntry[Any]) -> tuple[Any, ...]:
        return entry_facts(
            entry, lambda follow: outcome(lambda: normalise(entry.stat(follow_symlinks=follow)))
        )

    with os.scandir(target) as it:
        return sorted(facts(entry) for entry in it)


async def our_entries(target: Any) -> list[tuple[Any, ...]]:
    entries = []
    async with qos.scandir() if target is None else qos.scandir(target) as it:
        async for entry in it:
            entries.append(entry)
    found = []
    for entry in entries:
        stats = {}
        for follow in (True, False):
            stats[follow] = await async_outcome(
                functools.partial(await_normalised, entry.stat, follow_symlinks=follow)
            )
        found.append(entry_facts(entry, stats.__getitem__))
    return sorted(found)


SCANDIR_TARGETS = [None, ".", b".", "d/", "link_dir", pathlib.Path("d"), b"d//sub", "d/sub/deep"]


@pytest.mark.parametrize("listing", LISTINGS)
@pytest.mark.parametrize("target", SCANDIR_TARGETS, ids=repr)
def test_scandir_entries_match_os(
    target: Any, listing: str, run: Run, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(build_tree(tmp_path / "tree"))
    if listing == "untyped":
        hide_file_types(monkeypatch)
    expected = std_entries(target)
    assert run(our_entries(target)) == expected


def test_scandir_and_listdir_of_a_descriptor(
    run: Run, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(build_tree(tmp_path / "tree"))
    fd = os.open("d", os.O_RDONLY | os.O_DIRECTORY)
    try:
        expected = std_entries(fd)
        expected_names = sorted(os.listdir(fd))
        position = os.lseek(fd, 0, os.SEEK_CUR)

        async def scenario() -> tuple[Any, ...]:
            return (await our_entries(fd), sorted(await qos.listdir(fd)), await qos.listdir(fd))

        entries, names, again = run(scenario())
        assert entries == expected
        assert names == expected_names == sorted(again)
        assert os.lseek(fd, 0, os.SEEK_CUR) == position
    finally:
        os.close(fd)


def test_listdir_default_and_bytes(
    run: Run, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(build_tree(tmp_path / "tree"))

    async def scenario() -> tuple[Any, ...]:
        return await qos.listdir(), await qos.listdir(None), await qos.listdir(b".")

    default, none, raw = run(scenario())
    assert sorted(default) == sorted(none) == sorted(os.listdir())
    assert sorted(raw) == sorted(os.listdir(b"."))
    assert os.fsencode("bad\udcffname") in raw


def closed_descriptor() -> int:
    """A descriptor number nothing has open (the highest allowed)."""
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 1


@pytest.mark.parametrize(
    "target",
    [
        "missing",
        "f",
        "f/child",
        "dangling",
        "loop",
        "pipe",
        "",
        b"missing",
        "nul\0byte",
        pathlib.Path("missing"),
        "file-descriptor",
        "closed-descriptor",
    ],
    ids=repr,
)
def test_scandir_errors_match_os(
    target: Any, run: Run, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(build_tree(tmp_path / "tree"))
    fd = os.open("f", os.O_RDONLY)
    try:
        if target == "file-descriptor":
            target = fd
        elif target == "closed-descriptor":
            target = closed_descriptor()
        expected = outcome(lambda: os.scandir(target).close())
        assert expected[0] == "error"

        async def entered() -> None:
            async with qos.scandir(target):
                pass

        async def stepped() -> None:
            async for _ in qos.scandir(target):
                pass

        assert run(async_outcome(entered)) == expected
        assert run(async_outcome(stepped)) == expected
        assert run(async_outcome(lambda: qos.listdir(target))) == outcome(
            lambda: os.listdir(target)
        )
    finally:
        os.close(fd)


def test_scandir_entry_stat_is_cached_and_names_the_entry(
    run: Run, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(build_tree(tmp_path / "tree"))

    async def scenario() -> None:
        async with qos.scandir(".") as it:
            entries = {entry.name: entry async for entry in it}
        first = await entries["f"].stat()
        os.chmod("f", 0o600)
        assert await entries["f"].stat() is first
        assert await entries["f"].stat(follow_symlinks=False) is first
        link = entries["link_file"]
        assert (await link.stat()).st_ino == first.st_ino
        assert stat.S_ISLNK((await link.stat(follow_symlinks=False)).st_mode)
        with pytest.raises(OSError) as caught:
            entries["loop"].is_file()
        assert (caught.value.errno, caught.value.filename) == (40, "./loop")

    run(scenario())


def test_scandir_streams_a_large_directory_without_stalling_the_loop(
    run: Run, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    big = tmp_path / "big"
    big.mkdir()
    names = {f"entry-{i:05d}" for i in range(20_000)}
    for name in names:
        os.close(os.open(big / name, os.O_CREAT | os.O_WRONLY, 0o644))
    chunk_sizes: list[int] = []
    read_dir = _fs.read_dir

    async def counting_read_dir(fd: int, most: int) -> Any:
        chunk = await read_dir(fd, most)
        chunk_sizes.append(len(chunk))
        return chunk

    monkeypatch.setattr(_fs, "read_dir", counting_read_dir)

    async def scenario() -> tuple[set[str], float, int, int]:
        before = await descriptors_in_use()
        worst = 0.0
        stop = asyncio.Event()

        async def ticker() -> None:
            nonlocal worst
            last = time.monotonic()
            while not stop.is_set():
                await asyncio.sleep(0.001)
                now = time.monotonic()
                worst = max(worst, now - last)
                last = now

        ticking = asyncio.create_task(ticker())
        await asyncio.sleep(0)
        seen = set()
        async for entry in qos.scandir(big):
            seen.add(entry.name)
        stop.set()
        await ticking
        return seen, worst, before, open_fd_count()

    seen, worst, before, after = run(scenario())
    assert seen == names
    assert worst < 0.1
    # Streamed: many bounded reads, never the whole directory in one.
    assert len(chunk_sizes) > 10
    assert max(chunk_sizes) <= qos.SCANDIR_CHUNK
    assert after == before


EXITS = ["break", "raise", "cancel", "aclose-after-break", "close-after-break"]


@pytest.mark.parametrize("how", EXITS)
def test_scandir_releases_its_descriptor_on_early_exit(
    how: str, run: Run, tmp_path: pathlib.Path
) -> None:
    tree = build_tree(tmp_path / "tree")

    async def iterate(started: asyncio.Event) -> None:
        async with qos.scandir(tree) as it:
            async for _ in it:
                started.set()
                if how == "raise":
                    raise KeyError("stop")
                if how == "cancel":
                    await asyncio.sleep(10)
                break

    async def leave_early() -> None:
        if how in ("aclose-after-break", "close-after-break"):
            it = qos.scandir(tree)
            async for _ in it:
                break
            await (it.aclose() if how == "aclose-after-break" else it.close())
            assert [entry async for entry in it] == []
            return
        started = asyncio.Event()
        task = asyncio.create_task(iterate(started))
        await started.wait()
        if how == "cancel":
            task.cancel()
        try:
            await task
        except (KeyError, asyncio.CancelledError):
            assert how in ("raise", "cancel")

    async def scenario() -> tuple[int, int]:
        before = await descriptors_in_use()
        await leave_early()
        return before, open_fd_count()

    before, after = run(scenario())
    assert after == before


def test_scandir_cancelled_during_a_read_closes_only_after_the_read_ended(
    run: Run, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    stage = "read_dir"
    tree = build_tree(tmp_path / "tree")
    events: list[str] = []
    held = getattr(_fs, stage)
    close_fd = _fs.close_fd
    started: asyncio.Event | None = None
    gate: asyncio.Event | None = None

    async def gated(*args: Any, **kwargs: Any) -> Any:
        events.append("started")
        assert started is not None and gate is not None
        started.set()
        await gate.wait()
        result = await held(*args, **kwargs)
        events.append("ended")
        return result

    async def closing(fd: int) -> None:
        events.append("closed")
        await close_fd(fd)

    monkeypatch.setattr(_fs, stage, gated)
    monkeypatch.setattr(_fs, "close_fd", closing)

    async def iterate() -> None:
        async with qos.scandir(tree) as it:
            async for _ in it:
                pass

    async def scenario() -> tuple[int, int]:
        nonlocal started, gate
        started, gate = asyncio.Event(), asyncio.Event()
        before = await descriptors_in_use()
        task = asyncio.create_task(iterate())
        await started.wait()
        task.cancel()
        await asyncio.sleep(0.01)
        assert events == ["started"]
        gate.set()
        with pytest.raises(asyncio.CancelledError):
            await task
        return before, open_fd_count()

    before, after = run(scenario())
    assert events == ["started", "ended", "closed"]
    assert after == before


def test_scandir_dropped_unclosed_closes_its_descriptor(run: Run, tmp_path: pathlib.Path) -> None:
    tree = build_tree(tmp_path / "tree")

    async def scenario() -> tuple[int, int]:
        before = await descriptors_in_use()
        it = qos.scandir(tree)
        await it.__anext__()
        assert open_fd_count() > before
        with pytest.warns(ResourceWarning, match="unclosed scandir"):
            del it
            gc.collect()
        return before, open_fd_count()

    before, after = run(scenario())
    assert after == before


def test_every_aiofiles_os_name_has_a_coroutine_here() -> None:
    aiofiles_os = pytest.importorskip("aiofiles.os")
    aiofiles_ospath = pytest.importorskip("aiofiles.ospath")
    assert qos.path is importlib.import_module("quillmoss.os.path")
    missing = []
    for module, ours in ((aiofiles_os, qos), (aiofiles_ospath, qos.path)):
        for name in module.__all__:
            if name in ("wrap", "path"):
                continue
            function = getattr(ours, name, None)
            # scandir alone is a plain call: it returns an async iterator.
            wanted = callable if name == "scandir" else inspect.iscoroutinefunction
            if function is None or not wanted(function):
                missing.append(f"{module.__name__}.{name}")
    assert missing == []
