"""quillmoss.tempfile: what it makes is there while the block runs and gone
after it, however it is left; spooled files roll over at tempfile's write."""

import asyncio
import os
import pathlib
import stat
import tempfile
from typing import Any

import pytest

import quillmoss
from fixture_types import Run
from fs_tree import hide_file_types
from quillmoss import tempfile as qtempfile


class Boom(Exception):
    pass


LEAVING = ["normally", "exception", "cancelled"]


async def leave(how: str) -> None:
    if how == "exception":
        raise Boom
    if how == "cancelled":
        task = asyncio.current_task()
        assert task is not None
        task.cancel()
        await asyncio.sleep(1)


async def left(how: str, block: Any) -> None:
    """Runs ``block`` as the body of a block left ``how``; the way out is
    what the caller sees."""
    if how == "cancelled":
        with pytest.raises(asyncio.CancelledError):
            await asyncio.ensure_future(block)
    elif how == "exception":
        with pytest.raises(Boom):
            await block
    else:
        await block


@pytest.mark.parametrize("how", LEAVING)
@pytest.mark.parametrize("mode", ["w+b", "w+"])
def test_named_file_exists_during_and_is_gone_after(
    run: Run, tmp_path: pathlib.Path, how: str, mode: str
) -> None:
    names: list[str] = []

    async def block() -> None:
        async with qtempfile.NamedTemporaryFile(mode, dir=tmp_path, suffix=".x") as f:
            names.append(f.name)
            data = b"data" if "b" in mode else "data"
            await f.write(data)
            await f.seek(0)
            assert await f.read() == data
            assert pathlib.Path(f.name).read_bytes() == b"data"
            assert stat.S_IMODE(os.stat(f.name).st_mode) == 0o600
            assert f.delete
            await leave(how)

    run(left(how, block()))
    assert names[0].startswith(str(tmp_path)) and names[0].endswith(".x")
    assert os.listdir(tmp_path) == []


def test_named_file_kept_without_delete(run: Run, tmp_path: pathlib.Path) -> None:
    async def scenario() -> str:
        async with qtempfile.NamedTemporaryFile(dir=tmp_path, delete=False, prefix="p") as f:
            await f.write(b"kept")
            name: str = f.name
            return name

    name = run(scenario())
    assert pathlib.Path(name).read_bytes() == b"kept" and pathlib.Path(name).name.startswith("p")


@pytest.mark.parametrize("how", LEAVING)
def test_unnamed_file_has_no_name_in_its_directory(
    run: Run, tmp_path: pathlib.Path, how: str
) -> None:
    async def block() -> None:
        async with qtempfile.TemporaryFile("w+", dir=tmp_path) as f:
            assert os.listdir(tmp_path) == []
            await f.write("line\n" * 3)
            await f.seek(0)
            assert [line async for line in f] == ["line\n"] * 3
            await leave(how)

    run(left(how, block()))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("how", LEAVING)
def test_directory_and_its_tree_removed(run: Run, tmp_path: pathlib.Path, how: str) -> None:
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_text("keep")
    made: list[str] = []

    async def block() -> None:
        async with qtempfile.TemporaryDirectory(prefix="a", suffix="b", dir=tmp_path) as d:
            made.append(d)
            root = pathlib.Path(d)
            assert root.is_dir() and stat.S_IMODE(root.stat().st_mode) == 0o700
            (root / "x" / "y").mkdir(parents=True)
            (root / "x" / "y" / "f").write_text("f")
            (root / "link_out").symlink_to(outside)
            (root / "x" / "dangling").symlink_to("nowhere")
            (root / "x" / "y").chmod(0o500)
            await leave(how)

    run(left(how, block()))
    name = pathlib.Path(made[0]).name
    assert name.startswith("a") and name.endswith("b")
    assert sorted(os.listdir(tmp_path)) == ["outside"]
    assert (outside / "keep").read_text() == "keep"  # links are removed, never followed


def test_directory_name_is_bytes_when_given_bytes(run: Run, tmp_path: pathlib.Path) -> None:
    async def scenario() -> None:
        async with qtempfile.TemporaryDirectory(dir=os.fsencode(tmp_path)) as d:
            assert isinstance(d, bytes) and os.path.isdir(d)

    run(scenario())
    assert os.listdir(tmp_path) == []
    with pytest.raises(TypeError, match="Can't mix bytes and non-bytes"):
        qtempfile.TemporaryDirectory(prefix=b"p", suffix="s")  # type: ignore[call-overload]


def test_directory_cleanup_errors_raised_or_ignored(run: Run, tmp_path: pathlib.Path) -> None:
    async def removed_meanwhile(ignore: bool) -> None:
        async with qtempfile.TemporaryDirectory(dir=tmp_path, ignore_cleanup_errors=ignore) as d:
            os.rmdir(d)  # already gone: tempfile passes over it too

    run(removed_meanwhile(False))

    async def replaced_by_file(ignore: bool) -> None:
        async with qtempfile.TemporaryDirectory(dir=tmp_path, ignore_cleanup_errors=ignore) as d:
            os.rmdir(d)
            pathlib.Path(d).write_text("in the way")

    with pytest.raises(NotADirectoryError):
        run(replaced_by_file(False))
    run(replaced_by_file(True))


def test_mkstemp_and_mkdtemp_as_tempfiles(run: Run, tmp_path: pathlib.Path) -> None:
    async def scenario() -> None:
        fd, name = await qtempfile.mkstemp(".s", "p", tmp_path)
        os.close(fd)
        assert os.path.isabs(name) and os.path.basename(name).startswith("p")
        assert name.endswith(".s") and stat.S_IMODE(os.stat(name).st_mode) == 0o600
        folder = await qtempfile.mkdtemp(dir=os.fsencode(tmp_path))
        assert isinstance(folder, bytes) and stat.S_IMODE(os.stat(folder).st_mode) == 0o700
        assert await qtempfile.gettempdir() == tempfile.gettempdir()
        with pytest.raises(FileNotFoundError) as theirs:
            tempfile.mkstemp(dir=tmp_path / "missing")
        with pytest.raises(FileNotFoundError) as ours:
            await qtempfile.mkstemp(dir=tmp_path / "missing")
        assert ours.value.filename.rsplit("/", 1)[0] == theirs.value.filename.rsplit("/", 1)[0]

    run(scenario())


# --- spooled files

SPOOL_CASES = [
    (0, [b"x" * 100_000]),
    (10, [b"a" * 10, b"b"]),
    (10, [b"a" * 11]),
    (10, [b"a" * 5, b"b" * 5, b"", b"c"]),
    (4, ["é", "é", "x"]),
    (8, ["ab\n", "cd\n", "ef\n"]),
]


@pytest.mark.parametrize(("max_size", "writes"), SPOOL_CASES)
def test_spooled_file_rolls_over_at_tempfiles_write(
    run: Run, max_size: int, writes: list[Any]
) -> None:
    mode = "w+b" if isinstance(writes[0], bytes) else "w+"
    encoding = None if "b" in mode else "utf-8"
    expected = []
    with tempfile.SpooledTemporaryFile(max_size, mode, encoding=encoding) as theirs:
        for data in writes:
            theirs.write(data)
            expected.append(theirs._rolled)  # type: ignore[attr-defined]
        theirs.seek(0)
        content, position = theirs.read(), theirs.tell()

    async def ours() -> tuple[list[bool], Any, int]:
        rolled = []
        async with qtempfile.SpooledTemporaryFile(max_size, mode, encoding=encoding) as f:
            for data in writes:
                await f.write(data)
                rolled.append(f._rolled)
            assert f.name is None if not rolled[-1] else isinstance(f.name, int)
            await f.seek(0)
            return rolled, await f.read(), await f.tell()

    assert run(ours()) == (expected, content, position)


def test_spooled_file_keeps_position_and_content_on_rollover(run: Run) -> None:
    async def scenario() -> None:
        async with qtempfile.SpooledTemporaryFile(mode="w+") as f:
            await f.write("one\r\ntwo\n")
            await f.seek(0)
            assert f.newlines is None and await f.readline() == "one\n"
            # The whole chunk read ahead is decoded, as tempfile's is.
            assert f.newlines == ("\n", "\r\n")
            await f.rollover()
            assert f._rolled and f.fileno() >= 0
            assert await f.read() == "two\n"
        async with qtempfile.SpooledTemporaryFile(max_size=5) as f:
            await f.write(b"abc")
            with pytest.raises(OSError, match="rollover"):
                f.fileno()
            await f.truncate(6)  # past max_size: rolls over, as tempfile's
            assert f._rolled
            await f.seek(0)
            assert await f.read() == b"abc\0\0\0"
        assert f.closed

    run(scenario())


@pytest.mark.parametrize("how", ["exception", "cancelled"])
def test_spooled_file_on_disk_is_closed_when_left(
    run: Run, tmp_path: pathlib.Path, how: str
) -> None:
    files: list[Any] = []

    async def block() -> None:
        async with qtempfile.SpooledTemporaryFile(1, dir=tmp_path) as f:
            files.append(f)
            await f.write(b"ab")
            assert isinstance(f._file, quillmoss.AsyncBinaryFile)
            await leave(how)

    run(left(how, block()))
    assert files[0].closed and os.listdir(tmp_path) == []


def test_directory_removed_where_the_listing_gives_no_types(
    run: Run, monkeypatch: pytest.MonkeyPatch
) -> None:
    hide_file_types(monkeypatch)

    async def fill_and_leave() -> str:
        async with qtempfile.TemporaryDirectory() as name:
            os.makedirs(os.path.join(name, "a", "b"))
            with open(os.path.join(name, "a", "b", "f"), "wb"):
                pass
            return name

    assert not os.path.exists(run(fill_and_leave()))
