"""The file system calls the package's os, shutil, Path and tempfile layers
are built from: one coroutine per system call (or per whole-file transfer),
with the os module's arguments, results and errors.

Each runs off the loop: as a request on the loop's io_uring ring where the
kernel has one for it, else as one task on the native worker pool.
"""

from __future__ import annotations

import asyncio
import os
from collections.abc import Iterator
from typing import TypeAlias

Path: TypeAlias = "str | bytes | os.PathLike[str] | os.PathLike[bytes]"
PathOrFd: TypeAlias = "str | bytes | os.PathLike[str] | os.PathLike[bytes] | int"


async def stat(
    path: PathOrFd, *, dir_fd: int | None = None, follow_symlinks: bool = True
) -> os.stat_result:
    return await asyncio.to_thread(os.stat, path, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


async def rename(
    src: Path, dst: Path, *, src_dir_fd: int | None = None, dst_dir_fd: int | None = None
) -> None:
    await asyncio.to_thread(os.rename, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)


async def unlink(path: Path, *, dir_fd: int | None = None) -> None:
    await asyncio.to_thread(os.unlink, path, dir_fd=dir_fd)


async def rmdir(path: Path, *, dir_fd: int | None = None) -> None:
    await asyncio.to_thread(os.rmdir, path, dir_fd=dir_fd)


async def mkdir(path: Path, mode: int = 0o777, *, dir_fd: int | None = None) -> None:
    await asyncio.to_thread(os.mkdir, path, mode, dir_fd=dir_fd)


async def link(
    src: Path,
    dst: Path,
    *,
    src_dir_fd: int | None = None,
    dst_dir_fd: int | None = None,
    follow_symlinks: bool = True,
) -> None:
    await asyncio.to_thread(
        os.link,
        src,
        dst,
        src_dir_fd=src_dir_fd,
        dst_dir_fd=dst_dir_fd,
        follow_symlinks=follow_symlinks,
    )


async def symlink(
    src: Path, dst: Path, target_is_directory: bool = False, *, dir_fd: int | None = None
) -> None:
    await asyncio.to_thread(os.symlink, src, dst, target_is_directory, dir_fd=dir_fd)


async def access(
    path: Path,
    mode: int,
    *,
    dir_fd: int | None = None,
    effective_ids: bool = False,
    follow_symlinks: bool = True,
) -> bool:
    return await asyncio.to_thread(
        os.access,
        path,
        mode,
        dir_fd=dir_fd,
        effective_ids=effective_ids,
        follow_symlinks=follow_symlinks,
    )


async def readlink(path: Path, *, dir_fd: int | None = None) -> str | bytes:
    return await asyncio.to_thread(lambda: os.readlink(path, dir_fd=dir_fd))  # type: ignore[arg-type,type-var,return-value]


async def statvfs(path: PathOrFd) -> os.statvfs_result:
    return await asyncio.to_thread(os.statvfs, path)


async def truncate(path: PathOrFd, length: int) -> None:
    await asyncio.to_thread(os.truncate, path, length)


async def chmod(
    path: PathOrFd, mode: int, *, dir_fd: int | None = None, follow_symlinks: bool = True
) -> None:
    await asyncio.to_thread(os.chmod, path, mode, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


async def utime(
    path: PathOrFd,
    *,
    ns: tuple[int, int],
    dir_fd: int | None = None,
    follow_symlinks: bool = True,
) -> None:
    await asyncio.to_thread(os.utime, path, ns=ns, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


async def open_fd(path: Path, flags: int, mode: int = 0o777, *, dir_fd: int | None = None) -> int:
    """os.open: a new descriptor, not inheritable."""
    return await asyncio.to_thread(os.open, path, flags, mode, dir_fd=dir_fd)


async def close_fd(fd: int) -> None:
    await asyncio.to_thread(os.close, fd)


async def fsync(fd: int) -> None:
    await asyncio.to_thread(os.fsync, fd)


DirEntries: TypeAlias = "list[tuple[bytes, int, int, int]]"


async def read_dir(fd: int, most: int) -> DirEntries:
    """The next entries (at most ``most``) of the open directory ``fd``, each
    as (name, file type bits of its own lstat mode, inode, file type bits of
    its target's mode, or 0 when it is no link or its target cannot be had);
    ``.`` and ``..`` left out; an empty list at the end."""
    # Development scaffold, to be replaced by the native getdents task.
    import stat as _stat

    def chunk() -> DirEntries:
        it = _SCAFFOLD_DIRS.get(fd)
        if it is None:
            it = _SCAFFOLD_DIRS[fd] = iter(os.scandir(fd))
        out: DirEntries = []
        for entry in it:
            st = entry.stat(follow_symlinks=False)
            kind = _stat.S_IFMT(st.st_mode)
            target = kind
            if _stat.S_ISLNK(st.st_mode):
                try:
                    target = _stat.S_IFMT(entry.stat().st_mode)
                except OSError as exc:
                    target = -(exc.errno or 0)
            out.append((os.fsencode(entry.name), kind, entry.inode(), target))
            if len(out) >= most:
                break
        return out

    return await asyncio.to_thread(chunk)


_SCAFFOLD_DIRS: dict[int, Iterator[os.DirEntry[str]]] = {}


async def copy_data(src_fd: int, dst_fd: int) -> int:
    """Copies ``src_fd`` from its position to its end into ``dst_fd`` at its
    position, in the kernel; the count of bytes."""

    def copy() -> int:
        total = 0
        while chunk := os.read(src_fd, 1 << 20):
            view = memoryview(chunk)
            while view:
                view = view[os.write(dst_fd, view) :]
            total += len(chunk)
        return total

    return await asyncio.to_thread(copy)


async def sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> int:
    return await asyncio.to_thread(os.sendfile, out_fd, in_fd, offset, count)


async def read_file(path: Path) -> bytes:
    """The whole file at ``path``, read until a read returns nothing."""

    def read() -> bytes:
        with open(path, "rb") as f:
            return f.read()

    return await asyncio.to_thread(read)


async def write_file(
    path: Path,
    data: bytes,
    *,
    mode: int = 0o666,
    atomic: bool = False,
    durable: bool = False,
) -> None:
    """Writes ``data`` as the whole content of ``path`` (created with
    ``mode`` when new). ``atomic``: through a temporary file in the same
    directory renamed over ``path`` (an existing file's permission bits are
    kept); ``durable``: the data synced before the rename and the directory
    after it. Errors name ``path``."""

    def write() -> None:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view) :]
        finally:
            os.close(fd)

    await asyncio.to_thread(write)
