"""The os module's file system calls as coroutine functions.

Each call keeps ``os``' name, arguments, results and errors; the work runs
off the event loop. :func:`scandir` is an asynchronous iterator (and async
context manager) that reads the directory in chunks.
"""

from __future__ import annotations

import contextlib
import errno
import os
import stat as _stat
import sys
import warnings
from collections import deque
from typing import AnyStr, Generic, overload

from quillmoss import _fs
from quillmoss._cancel_safe import open_descriptor, run_to_end
from quillmoss._fs import Path, PathOrFd
from quillmoss.os import path as path
from quillmoss.os._checks import reject_nul

__all__ = [
    "DirEntry",
    "ScandirIterator",
    "access",
    "chmod",
    "getcwd",
    "getcwdb",
    "link",
    "listdir",
    "lstat",
    "makedirs",
    "mkdir",
    "path",
    "readlink",
    "remove",
    "removedirs",
    "rename",
    "renames",
    "replace",
    "rmdir",
    "scandir",
    "sendfile",
    "stat",
    "statvfs",
    "symlink",
    "truncate",
    "unlink",
]

# Entries asked of the kernel per directory read: enough to amortise the
# hop off the loop, few enough that a huge directory is never held at once.
SCANDIR_CHUNK = 256

_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC


async def stat(
    path: PathOrFd, *, dir_fd: int | None = None, follow_symlinks: bool = True
) -> os.stat_result:
    """os.stat."""
    return await _fs.stat(path, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


async def lstat(path: Path, *, dir_fd: int | None = None) -> os.stat_result:
    """os.lstat."""
    reject_nul(path, "lstat")
    return await _fs.stat(path, dir_fd=dir_fd, follow_symlinks=False)


async def access(
    path: Path,
    mode: int,
    *,
    dir_fd: int | None = None,
    effective_ids: bool = False,
    follow_symlinks: bool = True,
) -> bool:
    """os.access."""
    return await _fs.access(
        path, mode, dir_fd=dir_fd, effective_ids=effective_ids, follow_symlinks=follow_symlinks
    )


@overload
async def readlink(path: str | os.PathLike[str], *, dir_fd: int | None = None) -> str: ...
@overload
async def readlink(path: bytes | os.PathLike[bytes], *, dir_fd: int | None = None) -> bytes: ...
async def readlink(path: Path, *, dir_fd: int | None = None) -> str | bytes:
    """os.readlink."""
    return await _fs.readlink(path, dir_fd=dir_fd)


async def statvfs(path: PathOrFd) -> os.statvfs_result:
    """os.statvfs."""
    return await _fs.statvfs(path)


async def rename(
    src: Path, dst: Path, *, src_dir_fd: int | None = None, dst_dir_fd: int | None = None
) -> None:
    """os.rename."""
    await _fs.rename(src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)


async def replace(
    src: Path, dst: Path, *, src_dir_fd: int | None = None, dst_dir_fd: int | None = None
) -> None:
    """os.replace."""
    reject_nul(src, "replace", "src")
    reject_nul(dst, "replace", "dst")
    # On POSIX rename(2) already replaces an existing destination.
    await _fs.rename(src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)


async def remove(path: Path, *, dir_fd: int | None = None) -> None:
    """os.remove."""
    reject_nul(path, "remove")
    await _fs.unlink(path, dir_fd=dir_fd)


async def unlink(path: Path, *, dir_fd: int | None = None) -> None:
    """os.unlink."""
    await _fs.unlink(path, dir_fd=dir_fd)


async def mkdir(path: Path, mode: int = 0o777, *, dir_fd: int | None = None) -> None:
    """os.mkdir."""
    await _fs.mkdir(path, mode, dir_fd=dir_fd)


async def rmdir(path: Path, *, dir_fd: int | None = None) -> None:
    """os.rmdir."""
    await _fs.rmdir(path, dir_fd=dir_fd)


async def link(
    src: Path,
    dst: Path,
    *,
    src_dir_fd: int | None = None,
    dst_dir_fd: int | None = None,
    follow_symlinks: bool = True,
) -> None:
    """os.link."""
    await _fs.link(
        src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd, follow_symlinks=follow_symlinks
    )


async def symlink(
    src: Path, dst: Path, target_is_directory: bool = False, *, dir_fd: int | None = None
) -> None:
    """os.symlink."""
    await _fs.symlink(src, dst, target_is_directory, dir_fd=dir_fd)


async def truncate(path: PathOrFd, length: int) -> None:
    """os.truncate."""
    await _fs.truncate(path, length)


async def chmod(
    path: PathOrFd, mode: int, *, dir_fd: int | None = None, follow_symlinks: bool = True
) -> None:
    """os.chmod."""
    await _fs.chmod(path, mode, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


async def sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> int:
    """os.sendfile."""
    return await _fs.sendfile(out_fd, in_fd, offset, count)


async def getcwd() -> str:
    """os.getcwd."""
    # The kernel answers getcwd from the process's own dentry cache, with
    # no disk access: nothing to move off the loop.
    return os.getcwd()


async def getcwdb() -> bytes:
    """os.getcwdb."""
    return os.getcwdb()


async def makedirs(name: Path, mode: int = 0o777, exist_ok: bool = False) -> None:
    """os.makedirs."""
    head, tail = os.path.split(name)
    if not tail:
        head, tail = os.path.split(head)
    if head and tail and not await path.exists(head):
        # Another task or process may have made it meanwhile: that is what
        # was wanted.
        with contextlib.suppress(FileExistsError):
            await makedirs(head, exist_ok=exist_ok)
        if tail == (b"." if isinstance(tail, bytes) else "."):
            # xxx/newdir/. exists once xxx/newdir does.
            return
    try:
        await mkdir(name, mode)
    except OSError:
        # EEXIST cannot be relied on: the kernel may report EACCES or EROFS
        # first for a directory that exists.
        if not exist_ok or not await path.isdir(name):
            raise


async def removedirs(name: Path) -> None:
    """os.removedirs."""
    await rmdir(name)
    head, tail = os.path.split(name)
    if not tail:
        head, tail = os.path.split(head)
    while head and tail:
        try:
            await rmdir(head)
        except OSError:
            break
        head, tail = os.path.split(head)


async def renames(old: Path, new: Path) -> None:
    """os.renames."""
    head, tail = os.path.split(new)
    if head and tail and not await path.exists(head):
        await makedirs(head)
    await rename(old, new)
    head, tail = os.path.split(old)
    if head and tail:
        # Leaving emptied parents behind is not an error of renames.
        with contextlib.suppress(OSError):
            await removedirs(head)


class DirEntry(Generic[AnyStr]):
    """An entry of :func:`scandir`: os.DirEntry's attributes and plain
    methods, answered from the directory read; only :meth:`stat` is awaited."""

    __slots__ = ("_dir_fd", "_inode", "_kind", "_lstat", "_stat", "_target", "name", "path")

    def __init__(
        self, name: AnyStr, path: AnyStr, inode: int, kind: int, target: int, dir_fd: int | None
    ) -> None:
        self.name: AnyStr = name
        self.path: AnyStr = path
        self._inode = inode
        self._kind = kind
        # For a link: its target's file type bits, or -errno when the target
        # cannot be had (dangling, looping, forbidden).
        self._target = target
        self._dir_fd = dir_fd
        self._stat: os.stat_result | None = None
        self._lstat: os.stat_result | None = None

    def inode(self) -> int:
        """os.DirEntry.inode."""
        return self._inode

    def is_symlink(self) -> bool:
        """os.DirEntry.is_symlink."""
        return self._answer(self._kind, _stat.S_IFLNK)

    def is_dir(self, *, follow_symlinks: bool = True) -> bool:
        """os.DirEntry.is_dir."""
        return self._has_kind(_stat.S_IFDIR, follow_symlinks)

    def is_file(self, *, follow_symlinks: bool = True) -> bool:
        """os.DirEntry.is_file."""
        return self._has_kind(_stat.S_IFREG, follow_symlinks)

    def _has_kind(self, kind: int, follow_symlinks: bool) -> bool:
        if follow_symlinks and self._kind == _stat.S_IFLNK:
            return self._answer(self._target, kind)
        return self._answer(self._kind, kind)

    def _answer(self, known: int, kind: int) -> bool:
        """Whether the file type bits ``known`` are ``kind``; a negative
        ``known`` is the error of learning them, which os.DirEntry answers
        with False for a file that does not exist and raises otherwise."""
        if known >= 0:
            return known == kind
        if known == -errno.ENOENT:
            return False
        raise OSError(-known, os.strerror(-known), self.path)

    async def _learn_kind(self) -> None:
        """Asks for the file types a file system's directory listing did not
        give, as os.DirEntry does when asked; an error is kept as -errno for
        the plain methods to answer as os.DirEntry's would."""
        try:
            own = await _fs.stat(self._where, dir_fd=self._dir_fd, follow_symlinks=False)
        except OSError as exc:
            self._kind = self._target = -(exc.errno or errno.EIO)
            return
        self._lstat = own
        self._kind = self._target = _stat.S_IFMT(own.st_mode)
        if self._kind != _stat.S_IFLNK:
            return
        try:
            self._target = _stat.S_IFMT((await _fs.stat(self._where, dir_fd=self._dir_fd)).st_mode)
        except OSError as exc:
            self._target = -(exc.errno or errno.EIO)

    @property
    def _where(self) -> AnyStr:
        # Paths of an entry listed from a descriptor are names in it.
        return self.name if self._dir_fd is not None else self.path

    async def stat(self, *, follow_symlinks: bool = True) -> os.stat_result:
        """os.DirEntry.stat, awaited; cached like os.DirEntry's."""
        where = self._where
        if follow_symlinks and self.is_symlink():
            if self._stat is None:
                self._stat = await _fs.stat(where, dir_fd=self._dir_fd)
            return self._stat
        if self._lstat is None:
            self._lstat = await _fs.stat(where, dir_fd=self._dir_fd, follow_symlinks=False)
        return self._lstat

    def __fspath__(self) -> AnyStr:
        return self.path

    def __repr__(self) -> str:
        return f"<DirEntry {self.name!r}>"


class ScandirIterator(Generic[AnyStr]):
    """What :func:`scandir` returns: an async iterator of :class:`DirEntry`
    and an async context manager that closes it. The directory is opened by
    the first ``async with`` or ``__anext__``, so errors of opening (which
    os.scandir raises at the call) are raised there."""

    def __init__(self, target: Path | int, prefix: AnyStr | None, as_bytes: bool) -> None:
        self._target = target
        self._prefix: AnyStr | None = prefix
        self._as_bytes = as_bytes
        self._fd: int | None = None
        self._closed = False
        self._pending: deque[tuple[bytes, int, int, int]] = deque()

    async def _open(self) -> int:
        if self._fd is None:
            if isinstance(self._target, int):
                self._fd = await _reopen_directory(self._target)
            else:
                self._fd = await open_descriptor(self._target, _DIRECTORY_FLAGS)
        return self._fd

    def __aiter__(self) -> ScandirIterator[AnyStr]:
        return self

    async def __anext__(self) -> DirEntry[AnyStr]:
        if self._closed:
            raise StopAsyncIteration
        try:
            while not self._pending:
                chunk = await run_to_end(_fs.read_dir(await self._open(), SCANDIR_CHUNK))
                if not chunk:
                    await self.aclose()
                    raise StopAsyncIteration
                self._pending.extend(chunk)
        except StopAsyncIteration:
            raise
        except BaseException:
            # A failed or cancelled read ends the iteration: the descriptor
            # must not outlive it.
            await self.aclose()
            raise
        entry = self._entry(*self._pending.popleft())
        if entry._kind == 0:
            await entry._learn_kind()
        return entry

    def _entry(self, raw: bytes, kind: int, inode: int, target: int) -> DirEntry[AnyStr]:
        name: AnyStr = raw if self._as_bytes else os.fsdecode(raw)  # type: ignore[assignment]
        if self._prefix is None:
            dir_fd = self._target if isinstance(self._target, int) else None
            return DirEntry(name, name, inode, kind, target, dir_fd)
        return DirEntry(name, self._prefix + name, inode, kind, target, None)

    async def __aenter__(self) -> ScandirIterator[AnyStr]:
        try:
            await self._open()
        except BaseException:
            await self.aclose()
            raise
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()

    async def aclose(self) -> None:
        """Closes the directory; later iteration ends at once."""
        self._closed = True
        self._pending.clear()
        fd, self._fd = self._fd, None
        if fd is not None:
            await run_to_end(_fs.close_fd(fd))

    async def close(self) -> None:
        """The same as :meth:`aclose`."""
        await self.aclose()

    def __del__(self) -> None:
        fd = getattr(self, "_fd", None)
        if fd is None or sys.is_finalizing():
            return
        # As os.scandir's iterator: warn and close here rather than leak.
        warnings.warn(f"unclosed scandir iterator {self!r}", ResourceWarning, stacklevel=2)
        self._fd = None
        with contextlib.suppress(OSError):
            os.close(fd)


async def _reopen_directory(fd: int) -> int:
    """A new descriptor of the directory open as ``fd``, read from its start
    without moving ``fd``'s own position, as os.scandir and os.listdir leave
    a caller's descriptor."""
    try:
        st = await _fs.stat(fd)
    except OSError as exc:
        # os.scandir names no file for a bad descriptor.
        raise OSError(exc.errno, exc.strerror) from None
    if not _stat.S_ISDIR(st.st_mode):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), fd)
    return await open_descriptor(f"/proc/self/fd/{fd}", _DIRECTORY_FLAGS)


def _entry_prefix(fspath: AnyStr) -> AnyStr:
    sep = b"/" if isinstance(fspath, bytes) else "/"
    return fspath if fspath.endswith(sep) else fspath + sep


@overload
def scandir(path: None = None) -> ScandirIterator[str]: ...
@overload
def scandir(path: int) -> ScandirIterator[str]: ...
@overload
def scandir(path: str | os.PathLike[str]) -> ScandirIterator[str]: ...
@overload
def scandir(path: bytes | os.PathLike[bytes]) -> ScandirIterator[bytes]: ...
def scandir(path: Path | int | None = None) -> ScandirIterator[str] | ScandirIterator[bytes]:
    """os.scandir as an async iterator: ``async with scandir(p) as it:
    async for entry in it`` or ``async for entry in scandir(p)``. Opening
    errors are raised on entering or the first step, not at the call."""
    if path is None:
        return ScandirIterator(".", "./", as_bytes=False)
    if isinstance(path, int):
        return ScandirIterator(path, None, as_bytes=False)
    reject_nul(path, "scandir")
    fspath = os.fspath(path)
    if isinstance(fspath, bytes):
        return ScandirIterator(path, _entry_prefix(fspath), as_bytes=True)
    return ScandirIterator(path, _entry_prefix(fspath), as_bytes=False)


@overload
async def listdir(path: str | os.PathLike[str] | int | None = ".") -> list[str]: ...
@overload
async def listdir(path: bytes | os.PathLike[bytes]) -> list[bytes]: ...
async def listdir(path: Path | int | None = ".") -> list[str] | list[bytes]:
    """os.listdir."""
    if path is None:
        path = "."
    if isinstance(path, int):
        fd = await _reopen_directory(path)
        as_bytes = False
    else:
        reject_nul(path, "listdir")
        as_bytes = isinstance(os.fspath(path), bytes)
        fd = await open_descriptor(path, _DIRECTORY_FLAGS)
    try:
        names: list[bytes] = []
        while chunk := await run_to_end(_fs.read_dir(fd, SCANDIR_CHUNK)):
            names.extend(entry[0] for entry in chunk)
    finally:
        await run_to_end(_fs.close_fd(fd))
    if as_bytes:
        return names
    return [os.fsdecode(name) for name in names]
