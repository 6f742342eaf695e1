"""The prepared tree the os and shutil layers are compared on, and the
helpers that compare a call of ours with the standard library's.

Calls run with the tree as the working directory and relative names, so
that two copies of the tree give the same error filenames and results."""

from __future__ import annotations

import os
import pathlib
import stat
from collections.abc import Awaitable, Callable
from typing import Any

import pytest

from quillmoss import _fs

NON_UTF8 = os.fsdecode(b"bad\xffname")

# Every kind of name the file system layers meet. "f/child" uses a file as
# a directory; "loop" and "loop_a" are links that never resolve.
NAMES = [
    "f",
    "empty",
    "d",
    "d/",
    "d/inner",
    "d/sub/deep",
    "emptydir",
    "link_file",
    "link_dir",
    "link_dir/",
    "dangling",
    "loop",
    "loop_a",
    "pipe",
    "missing",
    "missing/child",
    "f/child",
    NON_UTF8,
    "nul\0byte",
    ".",
]


def build_tree(root: pathlib.Path) -> pathlib.Path:
    root.mkdir()
    (root / "f").write_bytes(b"hello")
    (root / "f").chmod(0o640)
    (root / "empty").write_bytes(b"")
    (root / "d" / "sub" / "deep").mkdir(parents=True)
    (root / "d" / "inner").write_bytes(b"inner")
    (root / "d" / "sub" / "x").write_bytes(b"x" * 3000)
    (root / "e").mkdir()
    (root / "e" / "inner").write_bytes(b"other")
    (root / "emptydir").mkdir()
    (root / "chain" / "a" / "b").mkdir(parents=True)
    (root / "link_file").symlink_to("f")
    (root / "link_dir").symlink_to("d")
    (root / "dangling").symlink_to("missing")
    (root / "loop").symlink_to("loop")
    (root / "loop_a").symlink_to("loop_b")
    (root / "loop_b").symlink_to("loop_a")
    (root / NON_UTF8).write_bytes(b"not utf-8")
    os.mkfifo(root / "pipe")
    return root


def build_twin_trees(base: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    """Two identical trees: one for the standard library, one for quillmoss."""
    return build_tree(base / "std"), build_tree(base / "ours")


Node = tuple[Any, ...]


def read_leaving_atime(path: bytes) -> bytes:
    """The content of a file, read without touching its access time."""
    fd = os.open(path, os.O_RDONLY | os.O_NOATIME)
    try:
        return os.read(fd, os.fstat(fd).st_size + 1)
    finally:
        os.close(fd)


def snapshot(root: pathlib.Path) -> dict[bytes, Node]:
    """What a tree holds: each path's kind, permission bits, content or
    link target; times and inodes left out."""
    nodes: dict[bytes, Node] = {}
    base = os.fsencode(root)
    for folder, dirs, files in os.walk(base):
        for name in dirs + files:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, base)
            st = os.lstat(full)
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                nodes[rel] = ("link", os.readlink(full))
            elif stat.S_ISREG(st.st_mode):
                nodes[rel] = ("file", mode, read_leaving_atime(full))
            else:
                nodes[rel] = (stat.S_IFMT(st.st_mode), mode)
    return nodes


def as_kind(name: str, kind: str) -> Any:
    """``name`` as a str, bytes or pathlib argument."""
    if kind == "bytes":
        return os.fsencode(name)
    if kind == "path":
        return pathlib.Path(name)
    return name


ARG_KINDS = ["str", "bytes", "path"]


def describe_error(exc: BaseException) -> tuple[Any, ...]:
    if isinstance(exc, OSError):
        return (type(exc), exc.errno, exc.strerror, exc.filename, exc.filename2, str(exc))
    return (type(exc), str(exc))


def outcome(call: Callable[[], Any]) -> tuple[Any, ...]:
    """What a standard library call gives: its result, or its error."""
    try:
        return ("ok", call())
    except (OSError, ValueError, TypeError) as exc:
        return ("error", *describe_error(exc))


async def async_outcome(call: Callable[[], Awaitable[Any]]) -> tuple[Any, ...]:
    try:
        return ("ok", await call())
    except (OSError, ValueError, TypeError) as exc:
        return ("error", *describe_error(exc))


# As imported: tests replace these to watch the layers above.
_OPEN_FD, _CLOSE_FD, _FSYNC = _fs.open_fd, _fs.close_fd, _fs.fsync


async def descriptors_in_use() -> int:
    """The process's open descriptors once the running loop's own (its ring,
    made by its first request that the ring carries: an fsync) exist."""
    fd = await _OPEN_FD("/", os.O_RDONLY | os.O_CLOEXEC)
    try:
        await _FSYNC(fd)
    finally:
        await _CLOSE_FD(fd)
    return len(os.listdir("/proc/self/fd"))


def hide_file_types(monkeypatch: pytest.MonkeyPatch) -> None:
    """Directory listings as a file system without d_type gives them: every
    entry's type unknown (0), to be learnt by asking."""
    read_dir = _fs.read_dir

    async def untyped(fd: int, most: int) -> _fs.DirEntries:
        return [(name, 0, inode, 0) for name, _, inode, _ in await read_dir(fd, most)]

    monkeypatch.setattr(_fs, "read_dir", untyped)


LISTINGS = ["typed", "untyped"]
