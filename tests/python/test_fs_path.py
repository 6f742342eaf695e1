"""quillmoss.Path against pathlib.Path on one prepared tree: the same results
and errors for every query, the same tree after every change; atomic
rewrites that keep modes, leave nothing behind after an error and survive
a kill at any moment."""

import array
import asyncio
import functools
import os
import pathlib
import random
import signal
import stat
import subprocess
import sys
import textwrap
import time
from collections.abc import Callable, Coroutine
from typing import Any

import pytest

import quillmoss
from fixture_types import MountTmpfs, Run

Outcome = tuple[Any, ...]


def outcome_of_error(exc: BaseException) -> Outcome:
    if isinstance(exc, OSError):
        return (type(exc), exc.errno, exc.strerror, exc.filename, exc.filename2)
    return (type(exc), str(exc))


def plain(value: Any) -> Any:
    """Results made comparable: paths as str, stat results as their fields."""
    if isinstance(value, (pathlib.PurePath, quillmoss.Path)):
        return ("path", str(value))
    if isinstance(value, os.stat_result):
        return tuple(getattr(value, f) for f in ("st_mode", "st_ino", "st_dev", "st_size"))
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def sync_outcome(call: Callable[[], Any]) -> Outcome:
    try:
        return ("ok", plain(call()))
    except Exception as exc:
        return outcome_of_error(exc)


async def async_outcome(call: Callable[[], Coroutine[Any, Any, Any]]) -> Outcome:
    try:
        return ("ok", plain(await call()))
    except Exception as exc:
        return outcome_of_error(exc)


def build_tree(root: pathlib.Path) -> None:
    (root / "dir" / "sub").mkdir(parents=True)
    (root / "file.txt").write_bytes(b"one\r\ntwo\rthree\n")
    (root / "dir" / "a.txt").write_text("a")
    (root / "dir" / "b.bin").write_bytes(b"\0\1")
    (root / "dir" / "sub" / "deep.txt").write_text("deep")
    (root / "empty").mkdir()
    (root / "link_file").symlink_to("file.txt")
    (root / "link_dir").symlink_to("dir")
    (root / "dangling").symlink_to("missing")
    (root / "loop").symlink_to("loop")
    (root / "latin.txt").write_bytes("é\n".encode("latin-1"))
    os.mkfifo(root / "fifo")


NAMES = [
    "file.txt",
    "dir",
    "empty",
    "link_file",
    "link_dir",
    "dangling",
    "loop",
    "missing",
    "file.txt/below",
    "missing/below",
    "fifo",
    "latin.txt",
    "nul\0byte",
    ".",
]

QUERIES: dict[str, Callable[[Any], Any]] = {
    "exists": lambda p: p.exists(),
    "is_file": lambda p: p.is_file(),
    "is_dir": lambda p: p.is_dir(),
    "is_symlink": lambda p: p.is_symlink(),
    "is_mount": lambda p: p.is_mount(),
    "is_fifo": lambda p: p.is_fifo(),
    "is_socket": lambda p: p.is_socket(),
    "is_block_device": lambda p: p.is_block_device(),
    "is_char_device": lambda p: p.is_char_device(),
    "stat": lambda p: p.stat(),
    "stat_nofollow": lambda p: p.stat(follow_symlinks=False),
    "lstat": lambda p: p.lstat(),
    "read_bytes": lambda p: p.read_bytes(),
    "read_text": lambda p: p.read_text(encoding="utf-8"),
    "read_text_latin": lambda p: p.read_text("latin-1", "strict"),
    "readlink": lambda p: p.readlink(),
    "owner": lambda p: p.owner(),
    "group": lambda p: p.group(),
    "resolve": lambda p: p.resolve(),
    "resolve_strict": lambda p: p.resolve(strict=True),
    "samefile_dir": lambda p: p.samefile("dir"),
}


@pytest.fixture
def tree(tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> pathlib.Path:
    build_tree(tmp_path)
    # Relative names, so that errors and results name what the caller gave.
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("query", QUERIES)
def test_queries_answer_and_fail_as_pathlib(run: Run, tree: pathlib.Path, query: str) -> None:
    ask = QUERIES[query]
    # Opening a FIFO for reading waits for a writer.
    names = [n for n in NAMES if not (query.startswith("read_") and n == "fifo")]

    async def ours() -> list[Outcome]:
        return [await async_outcome(functools.partial(ask, quillmoss.Path(n))) for n in names]

    expected = [sync_outcome(functools.partial(ask, pathlib.Path(n))) for n in names]
    assert run(ours()) == expected


PURE: dict[str, Callable[[Any], Any]] = {
    "div": lambda p: p / "x" / "y.tar.gz",
    "rdiv": lambda p: "/base" / p,
    "parent": lambda p: p.parent,
    "with_name": lambda p: p.with_name("other.py"),
    "with_stem": lambda p: p.with_stem("stem"),
    "with_suffix": lambda p: p.with_suffix(".md"),
    "relative_to": lambda p: p.relative_to("/a"),
    "joinpath": lambda p: p.joinpath("j", "k"),
}


@pytest.mark.parametrize("part", PURE)
@pytest.mark.parametrize("text", ["/a/b/c.tar.gz", "rel/x.py", "/a"])
def test_pure_parts_give_quillmoss_paths(text: str, part: str) -> None:
    derive = PURE[part]
    expected = sync_outcome(lambda: derive(pathlib.Path(text)))
    ours = sync_outcome(lambda: derive(quillmoss.Path(text)))
    assert ours == expected
    if expected[0] == "ok":
        assert type(derive(quillmoss.Path(text))) is quillmoss.Path


def test_pure_attributes_match_pathlib() -> None:
    ours, theirs = quillmoss.Path("/a/b/c.tar.gz"), pathlib.Path("/a/b/c.tar.gz")
    for attribute in ("name", "suffix", "suffixes", "stem", "parts", "anchor", "drive", "root"):
        assert getattr(ours, attribute) == getattr(theirs, attribute), attribute
    assert [str(p) for p in ours.parents] == [str(p) for p in theirs.parents]
    assert all(type(p) is quillmoss.Path for p in ours.parents)
    assert (ours.as_posix(), ours.as_uri(), str(ours), os.fspath(ours)) == (
        theirs.as_posix(),
        theirs.as_uri(),
        str(theirs),
        os.fspath(theirs),
    )
    assert ours.match("*.gz") and not ours.match("b/*.py")
    assert ours.is_absolute() and ours.is_relative_to("/a") and not ours.is_reserved()
    assert ours == theirs and hash(ours) == hash(theirs) and ours == quillmoss.Path("/a/b/c.tar.gz")
    assert sorted([quillmoss.Path("b"), quillmoss.Path("a")]) == [
        pathlib.Path("a"),
        pathlib.Path("b"),
    ]
    assert repr(quillmoss.Path("a/b")) == "Path('a/b')"


GLOBS = [
    ("glob", "*"),
    ("glob", "**"),
    ("glob", "**/*"),
    ("glob", "*/"),
    ("glob", "**/*.txt"),
    ("glob", "dir/*.txt"),
    ("glob", "link_dir/**"),
    ("glob", "d?r/[ab].*"),
    ("glob", "file.txt/*"),
    ("glob", "missing/*"),
    ("glob", "dir/sub"),
    ("glob", ""),
    ("glob", "/abs"),
    ("glob", "a**b"),
    ("rglob", "*.txt"),
    ("rglob", ""),
    ("rglob", "sub/"),
]


@pytest.mark.parametrize(("method", "pattern"), GLOBS)
def test_glob_finds_what_pathlib_finds(
    run: Run, tree: pathlib.Path, method: str, pattern: str
) -> None:
    def theirs() -> list[str]:
        return sorted(str(p) for p in getattr(pathlib.Path("."), method)(pattern))

    async def ours() -> list[str]:
        found = [p async for p in getattr(quillmoss.Path("."), method)(pattern)]
        assert all(type(p) is quillmoss.Path for p in found)
        return sorted(str(p) for p in found)

    assert run(async_outcome(ours)) == sync_outcome(theirs)


@pytest.mark.parametrize("name", ["dir", "link_dir", "empty", "file.txt", "missing", "dangling"])
def test_iterdir_lists_as_pathlib(run: Run, tree: pathlib.Path, name: str) -> None:
    async def ours() -> list[str]:
        return sorted([str(p) async for p in quillmoss.Path(name).iterdir()])

    assert run(async_outcome(ours)) == sync_outcome(
        lambda: sorted(str(p) for p in pathlib.Path(name).iterdir())
    )


def test_iterdir_streams_and_lets_go_of_the_directory_when_left(
    run: Run, tmp_path: pathlib.Path
) -> None:
    for i in range(1000):
        (tmp_path / f"f{i}").touch()

    async def scenario() -> None:
        # Left early three ways; the invariants check finds any descriptor kept.
        async for _ in quillmoss.Path(tmp_path).iterdir():
            break
        async with quillmoss.Path(tmp_path).iterdir() as listing:
            await listing.__anext__()
        listing = quillmoss.Path(tmp_path).iterdir()
        await listing.__anext__()
        await listing.aclose()
        with pytest.raises(StopAsyncIteration):
            await listing.__anext__()
        # Two listings at once do not disturb each other.
        first, second = quillmoss.Path(tmp_path).iterdir(), quillmoss.Path(tmp_path).iterdir()
        names = {str(await first.__anext__())} | {str(p) async for p in second}
        names |= {str(p) async for p in first}
        assert len(names) == 1000

    run(scenario())


# --- changes: done by pathlib on one tree, by quillmoss on a twin


def snapshot(root: pathlib.Path) -> dict[str, Any]:
    found: dict[str, Any] = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = pathlib.Path(dirpath, name)
            info = path.lstat()
            content = path.read_bytes() if stat.S_ISREG(info.st_mode) else None
            link = os.readlink(path) if path.is_symlink() else None
            found[str(path.relative_to(root))] = (stat.filemode(info.st_mode), content, link)
    return found


CHANGES: dict[str, Callable[[Any], Any]] = {
    "mkdir": lambda p: (p / "new").mkdir(),
    "mkdir_mode": lambda p: (p / "new").mkdir(0o750),
    "mkdir_exists": lambda p: (p / "dir").mkdir(),
    "mkdir_exists_ok": lambda p: (p / "dir").mkdir(exist_ok=True),
    "mkdir_file_exists_ok": lambda p: (p / "file.txt").mkdir(exist_ok=True),
    "mkdir_no_parent": lambda p: (p / "x" / "y").mkdir(),
    "mkdir_parents": lambda p: (p / "x" / "y" / "z").mkdir(parents=True),
    "mkdir_parent_file": lambda p: (p / "file.txt" / "y").mkdir(parents=True),
    "rmdir": lambda p: (p / "empty").rmdir(),
    "rmdir_full": lambda p: (p / "dir").rmdir(),
    "rmdir_file": lambda p: (p / "file.txt").rmdir(),
    "unlink": lambda p: (p / "link_dir").unlink(),
    "unlink_missing": lambda p: (p / "missing").unlink(),
    "unlink_missing_ok": lambda p: (p / "missing").unlink(missing_ok=True),
    "unlink_dir": lambda p: (p / "dir").unlink(),
    "rename": lambda p: (p / "file.txt").rename(p / "moved"),
    "rename_missing": lambda p: (p / "missing").rename(p / "moved"),
    "rename_over_dir": lambda p: (p / "file.txt").rename(p / "dir"),
    "replace": lambda p: (p / "latin.txt").replace(p / "file.txt"),
    "touch_new": lambda p: (p / "touched").touch(0o600),
    "touch_exists": lambda p: (p / "file.txt").touch(),
    "touch_exclusive": lambda p: (p / "file.txt").touch(exist_ok=False),
    "touch_no_parent": lambda p: (p / "missing" / "t").touch(),
    "chmod": lambda p: (p / "file.txt").chmod(0o604),
    "chmod_missing": lambda p: (p / "missing").chmod(0o604),
    "lchmod": lambda p: (p / "link_file").lchmod(0o600),
    "symlink_to": lambda p: (p / "new_link").symlink_to("dir", target_is_directory=True),
    "symlink_exists": lambda p: (p / "file.txt").symlink_to("dir"),
    "hardlink_to": lambda p: (p / "hard").hardlink_to(p / "file.txt"),
    "hardlink_missing": lambda p: (p / "hard").hardlink_to(p / "missing"),
    "write_bytes": lambda p: (p / "file.txt").write_bytes(b"new"),
    "write_bytes_dir": lambda p: (p / "dir").write_bytes(b"new"),
    "write_bytes_array": lambda p: (p / "arr").write_bytes(array.array("i", [1, 2, 3])),
    "write_bytes_str": lambda p: (p / "arr").write_bytes("text"),
    "write_text": lambda p: (p / "t").write_text("a\nb", encoding="utf-8"),
    "write_text_crlf": lambda p: (p / "t").write_text("a\nb", "utf-8", None, "\r\n"),
    "write_text_cr": lambda p: (p / "t").write_text("a\nb", "utf-8", None, "\r"),
    "write_text_bom": lambda p: (p / "t").write_text("a", encoding="utf-16"),
    "write_text_not_str": lambda p: (p / "t").write_text(b"a"),
    "write_text_unencodable": lambda p: (p / "file.txt").write_text("é", encoding="ascii"),
    "write_text_replace": lambda p: (p / "t").write_text("é", "ascii", "replace"),
    "write_text_bad_encoding": lambda p: (p / "file.txt").write_text("a", encoding="nope"),
    "write_text_bad_newline": lambda p: (p / "t").write_text("a", "utf-8", None, "x"),
    "write_text_no_parent": lambda p: (p / "missing" / "t").write_text("é", "ascii"),
}


@pytest.mark.parametrize("change", CHANGES)
def test_changes_leave_the_tree_pathlib_leaves(
    run: Run, tmp_path: pathlib.Path, change: str
) -> None:
    theirs, ours = tmp_path / "theirs", tmp_path / "ours"
    for root in (theirs, ours):
        root.mkdir()
        build_tree(root)
    make = CHANGES[change]
    expected = sync_outcome(lambda: make(theirs))
    got = run(async_outcome(lambda: make(quillmoss.Path(ours))))
    # Errors and results name the tree they were made in.
    assert str(got).replace(str(ours), "ROOT") == str(expected).replace(str(theirs), "ROOT")
    assert snapshot(ours) == snapshot(theirs)


def test_rename_and_replace_return_quillmoss_paths(run: Run, tmp_path: pathlib.Path) -> None:
    async def scenario() -> None:
        source = quillmoss.Path(tmp_path, "a")
        await source.write_bytes(b"x")
        renamed = await source.rename(tmp_path / "b")
        replaced = await renamed.replace(str(tmp_path / "c"))
        assert type(renamed) is quillmoss.Path and type(replaced) is quillmoss.Path
        assert await replaced.read_bytes() == b"x" and replaced == tmp_path / "c"

    run(scenario())


def test_read_text_reads_universal_newlines_and_decodes(run: Run, tree: pathlib.Path) -> None:
    assert run(quillmoss.Path("file.txt").read_text("utf-8")) == "one\ntwo\nthree\n"
    (tree / "bom.txt").write_text("héllo", encoding="utf-16")
    assert run(quillmoss.Path("bom.txt").read_text("utf-16")) == "héllo"
    got = run(async_outcome(lambda: quillmoss.Path("latin.txt").read_text("utf-8")))
    assert got == sync_outcome(lambda: pathlib.Path("latin.txt").read_text("utf-8"))


def test_open_is_quillmoss_open_with_pathlibs_default_mode(run: Run, tree: pathlib.Path) -> None:
    async def scenario() -> None:
        async with quillmoss.Path("file.txt").open(encoding="utf-8") as f:
            assert await f.read() == "one\ntwo\nthree\n"
        f = await quillmoss.Path("file.txt").open("rb")
        assert await f.read() == b"one\r\ntwo\rthree\n"
        await f.close()

    run(scenario())


def test_where_it_is(run: Run, tree: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("HOME", "/home/someone/")

    async def scenario() -> list[Any]:
        return [
            await quillmoss.Path.cwd(),
            await quillmoss.Path.home(),
            await quillmoss.Path("~/x").expanduser(),
            await quillmoss.Path("~root/x").expanduser(),
            await quillmoss.Path("dir/../x").absolute(),
            await quillmoss.Path("link_dir/sub/../a.txt").resolve(),
        ]

    ours = run(scenario())
    assert all(type(p) is quillmoss.Path for p in ours)
    assert [str(p) for p in ours] == [
        str(p)
        for p in (
            pathlib.Path.cwd(),
            pathlib.Path.home(),
            pathlib.Path("~/x").expanduser(),
            pathlib.Path("~root/x").expanduser(),
            pathlib.Path("dir/../x").absolute(),
            pathlib.Path("link_dir/sub/../a.txt").resolve(),
        )
    ]


def test_resolve_refuses_a_loop_as_pathlib(run: Run, tree: pathlib.Path) -> None:
    for strict in (False, True):
        with pytest.raises(RuntimeError) as theirs:
            pathlib.Path("loop").resolve(strict)
        with pytest.raises(RuntimeError) as ours:
            run(quillmoss.Path("loop").resolve(strict))
        assert str(ours.value) == str(theirs.value)


# --- atomic rewrites


@pytest.mark.parametrize("durable", [False, True])
def test_atomic_rewrite_keeps_an_existing_files_mode(
    run: Run, tmp_path: pathlib.Path, durable: bool
) -> None:
    target = tmp_path / "kept"
    target.write_bytes(b"old")
    target.chmod(0o640)
    run(quillmoss.Path(target).write_text("new", atomic=True, durable=durable))
    assert target.read_text() == "new"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["kept"]


def test_atomic_write_makes_a_new_file_with_pathlibs_mode(run: Run, tmp_path: pathlib.Path) -> None:
    old = os.umask(0o027)
    try:
        pathlib.Path(tmp_path / "theirs").write_bytes(b"x")
        assert run(quillmoss.Path(tmp_path / "ours").write_bytes(b"x", atomic=True)) == 1
    finally:
        os.umask(old)
    modes = {stat.S_IMODE((tmp_path / n).stat().st_mode) for n in ("theirs", "ours")}
    assert modes == {0o640}


def test_atomic_write_errors_name_the_target_and_leave_nothing(
    run: Run, tmp_path: pathlib.Path, mount_tmpfs: MountTmpfs
) -> None:
    read_only = mount_tmpfs("64k")
    (read_only / "existing").write_bytes(b"old")
    subprocess.run(["mount", "-o", "remount,ro", str(read_only)], check=True)
    targets = [tmp_path / "missing" / "t", read_only / "new", read_only / "existing", tmp_path]
    for target in targets:
        expected = sync_outcome(functools.partial(target.write_bytes, b"data"))
        assert expected[0] != "ok"
        before = sorted(os.listdir(target.parent)) if target.parent.exists() else None
        write = quillmoss.Path(target).write_bytes
        got = run(async_outcome(functools.partial(write, b"data", atomic=True, durable=True)))
        assert got == expected, target
        after = sorted(os.listdir(target.parent)) if target.parent.exists() else None
        assert after == before, target
    assert (read_only / "existing").read_bytes() == b"old"


CRASH_CHILD = """
import asyncio, sys
import quillmoss

async def main():
    target = quillmoss.Path(sys.argv[1])
    old, new = b"o" * 300_000, b"n" * 200_000
    await target.write_bytes(old, atomic=True)
    print("ready", flush=True)
    while True:
        await target.write_bytes(new, atomic=True)
        await target.write_bytes(old, atomic=True)

asyncio.run(main())
"""


@pytest.mark.timeout(120)
def test_a_killed_atomic_rewrite_leaves_old_or_new_content(tmp_path: pathlib.Path) -> None:
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "data.bin"
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(CRASH_CHILD))
    chooser = random.Random(13)
    torn: list[str] = []
    for attempt in range(30):
        child = subprocess.Popen(
            [sys.executable, str(script), str(target)],
            stdout=subprocess.PIPE,
            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        )
        assert child.stdout is not None
        assert child.stdout.readline() == b"ready\n"
        time.sleep(chooser.uniform(0, 0.05))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        content = target.read_bytes()
        if content not in (b"o" * 300_000, b"n" * 200_000):
            torn.append(f"attempt {attempt}: {len(content)} bytes")
        visible = [n for n in os.listdir(folder) if n != target.name and not n.startswith(".")]
        assert visible == [], f"attempt {attempt}: left {visible}"
    assert torn == []


def test_whole_file_calls_stay_off_the_loop(run: Run, tmp_path: pathlib.Path) -> None:
    # A ticker keeps running while a large file is written and read back.
    async def scenario() -> None:
        ticks = 0

        async def tick() -> None:
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0)

        ticker = asyncio.ensure_future(tick())
        path = quillmoss.Path(tmp_path, "big")
        data = os.urandom(1 << 24)
        await path.write_bytes(data, atomic=True)
        assert await path.read_bytes() == data
        ticker.cancel()
        with pytest.raises(asyncio.CancelledError):
            await ticker
        assert ticks > 2

    run(scenario())
