"""quillmoss.shutil against shutil on twin copies of one prepared tree: the
same results and errors for str, bytes and pathlib arguments and the same
tree afterwards; times to the nanosecond; moves across file systems."""

from __future__ import annotations

import asyncio
import io
import os
import pathlib
import shutil
from collections.abc import Callable
from typing import Any

import pytest

import quillmoss
import quillmoss.os
import quillmoss.shutil as qsh
from conftest import open_fd_count
from fixture_types import MountTmpfs, Run
from fs_tree import (
    ARG_KINDS,
    LISTINGS,
    NON_UTF8,
    as_kind,
    build_tree,
    build_twin_trees,
    describe_error,
    descriptors_in_use,
    hide_file_types,
    snapshot,
)


def comparable_error(exc: BaseException) -> tuple[Any, ...]:
    """An error as compared: shutil.Error's list sorted, since it follows
    the order the directories list their entries in."""
    if type(exc) is shutil.Error and exc.args and isinstance(exc.args[0], list):
        return (shutil.Error, sorted(map(repr, exc.args[0])))
    return describe_error(exc)


def std_outcome(call: Callable[[], Any]) -> tuple[Any, ...]:
    try:
        return ("ok", call())
    except (OSError, ValueError, TypeError) as exc:
        return ("error", *comparable_error(exc))


async def our_outcome(call: Callable[[], Any]) -> tuple[Any, ...]:
    try:
        return ("ok", await call())
    except (OSError, ValueError, TypeError) as exc:
        return ("error", *comparable_error(exc))


Case = tuple[str, tuple[Any, ...], dict[str, Any]]


def compare_on_twin_trees(
    case: Case,
    kind: str,
    run: Run,
    base: pathlib.Path,
    monkeypatch: pytest.MonkeyPatch,
    prepare: Callable[[pathlib.Path], None] = lambda tree: None,
) -> tuple[pathlib.Path, pathlib.Path]:
    """Runs shutil's function on one tree and ours on the other (each as the
    working directory) and compares outcomes and trees."""
    name, raw_args, kwargs = case
    args = [as_kind(a, kind) if isinstance(a, str) else a for a in raw_args]
    std_tree, our_tree = build_twin_trees(base)
    prepare(std_tree)
    prepare(our_tree)
    std_kwargs = {k: standard_counterpart(v) for k, v in kwargs.items()}
    monkeypatch.chdir(std_tree)
    expected = std_outcome(lambda: getattr(shutil, name)(*args, **std_kwargs))
    monkeypatch.chdir(our_tree)
    got = run(our_outcome(lambda: getattr(qsh, name)(*args, **kwargs)))
    assert got == expected
    assert snapshot(our_tree) == snapshot(std_tree)
    return std_tree, our_tree


def standard_counterpart(value: Any) -> Any:
    """shutil's function of the same name for one of ours, else the value."""
    if getattr(value, "__module__", None) == qsh.__name__:
        return getattr(shutil, value.__name__)
    return value


def case_id(case: Case) -> str:
    name, args, kwargs = case
    words = [name, *map(repr, args)]
    words += [f"{k}={getattr(v, '__name__', v)}" for k, v in kwargs.items()]
    return "-".join(words)


COPY_PAIRS = [
    ("f", "new"),
    ("f", "f"),
    ("f", "link_file"),
    ("link_file", "new"),
    ("link_file", "link_dir"),
    ("dangling", "new"),
    ("loop", "new"),
    ("d", "new"),
    ("f", "d"),
    ("f", "d/"),
    ("f", "empty"),
    ("f", "missing/x"),
    ("f", "missing/"),
    ("f", "f/x"),
    ("pipe", "new"),
    ("f", "pipe"),
    ("missing", "new"),
    (NON_UTF8, "copied"),
    ("f", "nul\0byte"),
]
COPIES: list[Case] = [
    (function, pair, {"follow_symlinks": follow})
    for function in ("copyfile", "copy", "copy2", "copymode", "copystat")
    for pair in COPY_PAIRS
    for follow in (True, False)
]


@pytest.mark.parametrize("kind", ARG_KINDS)
@pytest.mark.parametrize("case", COPIES, ids=[case_id(c) for c in COPIES])
def test_file_copies_match_shutil(
    case: Case, kind: str, run: Run, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    compare_on_twin_trees(case, kind, run, tmp_path, monkeypatch)


# Odd nanoseconds: a copy through float seconds would lose them.
TIMES = (1_234_567_891_123_456_789, 1_300_000_000_987_654_321)


def set_times(tree: pathlib.Path) -> None:
    for name in ("f", "d", "d/inner", "link_file"):
        os.utime(tree / name, ns=TIMES, follow_symlinks=False)


TIMED: list[Case] = [
    ("copy2", ("f", "new"), {}),
    ("copy2", ("link_file", "new"), {"follow_symlinks": False}),
    ("copystat", ("f", "empty"), {}),
    ("copytree", ("d", "out"), {}),
]


@pytest.mark.parametrize("case", TIMED, ids=[case_id(c) for c in TIMED])
def test_times_are_copied_to_the_nanosecond(
    case: Case, run: Run, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    std_tree, our_tree = compare_on_twin_trees(case, "str", run, tmp_path, monkeypatch, set_times)
    target = case[1][1]
    for tree in (std_tree, our_tree):
        st = os.lstat(tree / target)
        assert st.st_mtime_ns == TIMES[1]
        if case[0] == "copystat":
            # The others read the source first, which moves its access time.
            assert st.st_atime_ns == TIMES[0]
    assert os.lstat(our_tree / target).st_mode == os.lstat(std_tree / target).st_mode


TREE_COPIES: list[Case] = [
    ("copytree", ("d", "out"), {}),
    ("copytree", (".", "out"), {}),
    ("copytree", (".", "out"), {"symlinks": True}),
    ("copytree", (".", "out"), {"ignore_dangling_symlinks": True}),
    ("copytree", ("d", "out"), {"ignore": shutil.ignore_patterns("inner", "dee*")}),
    ("copytree", ("d", "out"), {"copy_function": qsh.copy}),
    ("copytree", ("d", "out"), {"copy_function": qsh.copyfile}),
    ("copytree", ("d", "e"), {}),
    ("copytree", ("d", "e"), {"dirs_exist_ok": True}),
    ("copytree", ("d", "missing/deeper/out"), {}),
    ("copytree", ("link_dir", "out"), {}),
    ("copytree", ("f", "out"), {}),
    ("copytree", ("missing", "out"), {}),
    ("copytree", ("d", "f"), {}),
]


@pytest.mark.parametrize("listing", LISTINGS)
@pytest.mark.parametrize("kind", ARG_KINDS)
@pytest.mark.parametrize("case", TREE_COPIES, ids=[case_id(c) for c in TREE_COPIES])
def test_copytree_matches_shutil(
    case: Case,
    kind: str,
    listing: str,
    run: Run,
    tmp_path: pathlib.Path,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    if listing == "untyped":
        hide_file_types(monkeypatch)
    compare_on_twin_trees(case, kind, run, tmp_path, monkeypatch)


def test_copytree_takes_coroutine_callbacks(run: Run, tmp_path: pathlib.Path) -> None:
    tree = build_tree(tmp_path / "tree")
    seen: list[tuple[str, list[str]]] = []
    copied: list[str] = []

    async def ignore(folder: str, names: list[str]) -> set[str]:
        seen.append((folder, sorted(names)))
        return {"inner"}

    async def copy_function(src: str, dst: str) -> str:
        copied.append(src)
        return str(await qsh.copy2(src, dst))

    run(qsh.copytree(tree / "d", tmp_path / "out", ignore=ignore, copy_function=copy_function))
    assert seen == [
        (str(tree / "d"), ["inner", "sub"]),
        (str(tree / "d/sub"), ["deep", "x"]),
        (str(tree / "d/sub/deep"), []),
    ]
    assert copied == [str(tree / "d/sub/x")]
    assert sorted(os.listdir(tmp_path / "out")) == ["sub"]


RMTREE_PATHS = ["d", "d/", "emptydir", "chain", ".", "f", "missing", "link_dir", "dangling",
                "loop", NON_UTF8, "nul\0byte"]  # fmt: skip


@pytest.mark.parametrize("listing", LISTINGS)
@pytest.mark.parametrize("errors", ["raise", "ignore", "onerror"])
@pytest.mark.parametrize("kind", ARG_KINDS)
@pytest.mark.parametrize("path", RMTREE_PATHS, ids=repr)
def test_rmtree_matches_shutil(
    path: str,
    kind: str,
    errors: str,
    listing: str,
    run: Run,
    tmp_path: pathlib.Path,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    if listing == "untyped":
        hide_file_types(monkeypatch)
    arg = as_kind(path, kind)
    std_tree, our_tree = build_twin_trees(tmp_path)
    reports: dict[str, list[tuple[Any, ...]]] = {"std": [], "ours": []}

    def options(side: str) -> dict[str, Any]:
        if errors == "ignore":
            return {"ignore_errors": True}
        if errors == "onerror":

            def record(func: Any, failed: Any, exc_info: Any) -> None:
                reports[side].append((func, failed, describe_error(exc_info[1])))

            return {"onerror": record}
        return {}

    monkeypatch.chdir(std_tree)
    expected = std_outcome(lambda: shutil.rmtree(arg, **options("std")))
    monkeypatch.chdir(our_tree)
    got = run(our_outcome(lambda: qsh.rmtree(arg, **options("ours"))))
    assert got == expected
    assert reports["ours"] == reports["std"]
    assert snapshot(our_tree) == snapshot(std_tree)


def test_rmtree_refuses_a_link_to_a_directory(run: Run, tmp_path: pathlib.Path) -> None:
    tree = build_tree(tmp_path / "tree")
    with pytest.raises(OSError, match=r"^Cannot call rmtree on a symbolic link$"):
        run(qsh.rmtree(tree / "link_dir"))
    assert (tree / "d" / "inner").exists()
    assert (tree / "link_dir").is_symlink()


MOVES: list[Case] = [
    ("move", ("f", "g"), {}),
    ("move", ("f", "d"), {}),
    ("move", ("f", "f"), {}),
    ("move", ("d", "d"), {}),
    ("move", ("d", "emptydir"), {}),
    ("move", ("d/", "emptydir"), {}),
    ("move", ("d", "d/sub"), {}),
    ("move", ("d", "f"), {}),
    ("move", ("d/inner", "e"), {}),
    ("move", ("f", "link_dir"), {}),
    ("move", ("link_dir", "moved_link"), {}),
    ("move", ("dangling", "d"), {}),
    ("move", ("missing", "g"), {}),
    ("move", ("f", "missing/g"), {}),
    ("move", (NON_UTF8, "d"), {}),
    ("move", ("f", "g"), {"copy_function": qsh.copy}),
]


@pytest.mark.parametrize("kind", ARG_KINDS)
@pytest.mark.parametrize("case", MOVES, ids=[case_id(c) for c in MOVES])
def test_move_matches_shutil(
    case: Case, kind: str, run: Run, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    compare_on_twin_trees(case, kind, run, tmp_path, monkeypatch)


CROSS_MOVES = [
    ("f", "mnt/"),
    ("f", "mnt/g"),
    ("d", "mnt/d"),
    ("chain", "mnt"),
    ("d", "mnt/f"),
    ("link_dir", "mnt/"),
    ("dangling", "mnt/"),
    ("pipe", "mnt/"),
    ("e/", "mnt"),
]


@pytest.mark.parametrize("pair", CROSS_MOVES, ids=repr)
def test_move_across_file_systems_matches_shutil(
    pair: tuple[str, str],
    run: Run,
    tmp_path: pathlib.Path,
    monkeypatch: pytest.MonkeyPatch,
    mount_tmpfs: MountTmpfs,
) -> None:
    mount = mount_tmpfs("16m")
    targets = {}

    def add_mount(tree: pathlib.Path) -> None:
        # The other file system as "mnt" in the tree, so that both sides
        # name their destinations alike.
        target = targets[tree.name] = mount / tree.name
        target.mkdir()
        (target / "f").write_bytes(b"in the way")
        (tree / "mnt").symlink_to(target)

    std_tree = build_tree(tmp_path / "std")
    add_mount(std_tree)
    our_tree = build_tree(tmp_path / "ours")
    add_mount(our_tree)
    assert os.stat(mount).st_dev != os.stat(our_tree).st_dev
    monkeypatch.chdir(std_tree)
    expected = std_outcome(lambda: shutil.move(*pair))
    monkeypatch.chdir(our_tree)
    got = run(our_outcome(lambda: qsh.move(*pair)))
    assert got == expected
    assert snapshot(targets["ours"]) == snapshot(targets["std"])
    std_after, our_after = snapshot(std_tree), snapshot(our_tree)
    del std_after[b"mnt"], our_after[b"mnt"]
    assert our_after == std_after


@pytest.mark.parametrize("kind", ARG_KINDS)
@pytest.mark.parametrize("path", [".", "f", "missing", "f/x", "nul\0byte"], ids=repr)
def test_disk_usage_matches_shutil(
    path: str, kind: str, run: Run, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(build_tree(tmp_path / "tree"))
    arg = as_kind(path, kind)
    expected = std_outcome(lambda: shutil.disk_usage(arg))
    got = run(our_outcome(lambda: qsh.disk_usage(arg)))
    if expected[0] == "error":
        assert got == expected
        return
    ours, std = got[1], expected[1]
    # Used and free move with whatever else writes to the file system.
    assert type(ours) is type(std)
    assert ours._fields == ("total", "used", "free")
    assert ours.total == std.total


def test_copyfileobj_between_quillmoss_files_and_plain_objects(
    run: Run, tmp_path: pathlib.Path
) -> None:
    data = os.urandom(300_001)
    (tmp_path / "src").write_bytes(data)

    async def scenario() -> bytes:
        async with (
            quillmoss.open(tmp_path / "src", "rb") as fsrc,
            quillmoss.open(tmp_path / "dst", "wb") as fdst,
        ):
            await qsh.copyfileobj(fsrc, fdst, 4096)
        plain = io.BytesIO()
        async with quillmoss.open(tmp_path / "dst", "rb") as fsrc:
            await qsh.copyfileobj(fsrc, plain)
        return plain.getvalue()

    assert run(scenario()) == data
    assert (tmp_path / "dst").read_bytes() == data


CANCELLED_CALLS: dict[str, Callable[[], Any]] = {
    "copyfile": lambda: qsh.copyfile("big", "copy"),
    "copytree": lambda: qsh.copytree("d", "out", dirs_exist_ok=True),
    "rmtree": lambda: qsh.rmtree("victim", ignore_errors=True),
    "move-across": lambda: qsh.move("d", "mnt/d"),
    "listdir": lambda: quillmoss.os.listdir("d"),
}


@pytest.mark.parametrize("call", CANCELLED_CALLS)
def test_cancelled_at_any_moment_leaves_no_descriptor(
    call: str,
    run: Run,
    tmp_path: pathlib.Path,
    monkeypatch: pytest.MonkeyPatch,
    mount_tmpfs: MountTmpfs,
) -> None:
    tree = build_tree(tmp_path / "tree")
    (tree / "big").write_bytes(os.urandom(1 << 20))
    (tree / "mnt").symlink_to(mount_tmpfs("16m"))
    monkeypatch.chdir(tree)

    shutil.copytree("d", "pristine")

    def prepare() -> None:
        # Each attempt starts from the same state, whatever the last one did.
        for folder in ("d", "victim", "mnt/d"):
            shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree("pristine", "d")
        shutil.copytree("pristine", "victim")

    async def scenario() -> list[tuple[int, int]]:
        leaks = []
        await descriptors_in_use()
        for attempt in range(40):
            prepare()
            before = open_fd_count()
            task = asyncio.ensure_future(CANCELLED_CALLS[call]())
            await asyncio.sleep(attempt * 0.0002)
            task.cancel()
            await asyncio.wait({task})
            if not task.cancelled():
                task.result()
            if open_fd_count() != before:
                leaks.append((attempt, open_fd_count() - before))
        return leaks

    assert run(scenario()) == []
