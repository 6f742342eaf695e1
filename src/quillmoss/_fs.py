"""The file system calls the package's os, shutil, Path and tempfile layers
are built from: one coroutine per system call (or per whole-file transfer),
with the os module's arguments, results and errors.

Each runs off the loop: as a request on the loop's io_uring ring where the
kernel has one for it (statx, renameat, unlinkat, mkdirat, linkat,
symlinkat, openat, close, fsync), else as one task on the native worker
pool (directory entries, copies, whole files, the rest). Paths are
converted here as the os module converts them; the native call gets the
bytes for the kernel and the names its errors carry.
"""

from __future__ import annotations

import asyncio
import errno
import os
from typing import Any, TypeAlias

from quillmoss._quillmoss import path_call as _path_call

Path: TypeAlias = "str | bytes | os.PathLike[str] | os.PathLike[bytes]"
PathOrFd: TypeAlias = "str | bytes | os.PathLike[str] | os.PathLike[bytes] | int"


DirEntries: TypeAlias = "list[tuple[bytes, int, int, int]]"

# The native calls' numbers (paths/path_call.h).
_STAT, _RENAME, _UNLINK, _MKDIR, _LINK, _SYMLINK, _OPEN, _CLOSE, _FSYNC = range(9)
_ACCESS, _READLINK, _STATVFS, _TRUNCATE, _CHMOD, _UTIME, _READ_DIR = range(9, 16)
_COPY_DATA, _SENDFILE, _READ_FILE, _WRITE_FILE = range(16, 20)
_WRITE_ATOMIC, _WRITE_DURABLE = 1, 2
_UTIME_NOW = 1  # in `mode`: the kernel's now for both times
_SENDFILE_AT_POSITION = 1  # in `flags`: no offset given
_COPY_STEP = 256 << 20

_AT_FDCWD = -100
_AT_SYMLINK_NOFOLLOW = 0x100
_AT_REMOVEDIR = 0x200
_AT_SYMLINK_FOLLOW = 0x400
_AT_EACCESS = 0x200


def _kernel_path(
    function: str, argument: str, value: object, allow_fd: bool = False
) -> tuple[bytes | None, object, int]:
    """(bytes for the kernel, the name errors carry, a descriptor) as the os
    module reads a path argument: a descriptor where ``allow_fd`` and an
    integer is given, else str, bytes or os.PathLike."""
    if allow_fd and isinstance(value, int):
        return None, value, value
    try:
        name = os.fspath(value)  # type: ignore[call-overload]
    except TypeError:
        kinds = (
            "string, bytes, os.PathLike or integer" if allow_fd else "string, bytes or os.PathLike"
        )
        raise TypeError(
            f"{function}: {argument} should be {kinds}, not {type(value).__name__}"
        ) from None
    if isinstance(name, str):
        if "\0" in name:
            raise ValueError("embedded null byte")
        return os.fsencode(name), name, _AT_FDCWD
    if b"\0" in name:
        raise ValueError(f"{function}: embedded null character in {argument}")
    return name, name, _AT_FDCWD


def _dir(dir_fd: int | None) -> int:
    return _AT_FDCWD if dir_fd is None else dir_fd


def _call(
    kind: int,
    path: bytes | None = None,
    path2: bytes | None = None,
    fd: int = _AT_FDCWD,
    fd2: int = _AT_FDCWD,
    flags: int = 0,
    mode: int = 0,
    number: int = 0,
    number2: int = 0,
    filename: object = None,
    filename2: object = None,
    data: object = None,
    names_as_str: bool = False,
) -> asyncio.Future[Any]:
    return _path_call(
        kind,
        path,
        path2,
        fd,
        fd2,
        flags,
        mode,
        number,
        number2,
        filename,
        filename2,
        data,
        names_as_str,
    )


async def stat(
    path: PathOrFd, *, dir_fd: int | None = None, follow_symlinks: bool = True
) -> os.stat_result:
    flags = 0 if follow_symlinks else _AT_SYMLINK_NOFOLLOW
    if type(path) is str and "\0" not in path:
        # The common call, without the general conversion's steps: stat is
        # what programs call by the thousand.
        stat_of_str: os.stat_result = await _path_call(
            _STAT,
            os.fsencode(path),
            None,
            _dir(dir_fd),
            _AT_FDCWD,
            flags,
            0,
            0,
            0,
            path,
            None,
            None,
            False,
        )
        return stat_of_str
    encoded, name, fd = _kernel_path("stat", "path", path, allow_fd=True)
    if encoded is not None:
        fd = _dir(dir_fd)
    result: os.stat_result = await _call(_STAT, encoded, None, fd, flags=flags, filename=name)
    return result


async def rename(
    src: Path, dst: Path, *, src_dir_fd: int | None = None, dst_dir_fd: int | None = None
) -> None:
    old, old_name, _ = _kernel_path("rename", "src", src)
    new, new_name, _ = _kernel_path("rename", "dst", dst)
    await _call(
        _RENAME,
        old,
        new,
        _dir(src_dir_fd),
        _dir(dst_dir_fd),
        filename=old_name,
        filename2=new_name,
    )


async def unlink(path: Path, *, dir_fd: int | None = None) -> None:
    encoded, name, _ = _kernel_path("unlink", "path", path)
    await _call(_UNLINK, encoded, None, _dir(dir_fd), filename=name)


async def rmdir(path: Path, *, dir_fd: int | None = None) -> None:
    encoded, name, _ = _kernel_path("rmdir", "path", path)
    await _call(_UNLINK, encoded, None, _dir(dir_fd), flags=_AT_REMOVEDIR, filename=name)


async def mkdir(path: Path, mode: int = 0o777, *, dir_fd: int | None = None) -> None:
    encoded, name, _ = _kernel_path("mkdir", "path", path)
    await _call(_MKDIR, encoded, None, _dir(dir_fd), mode=mode, filename=name)


async def link(
    src: Path,
    dst: Path,
    *,
    src_dir_fd: int | None = None,
    dst_dir_fd: int | None = None,
    follow_symlinks: bool = True,
) -> None:
    old, old_name, _ = _kernel_path("link", "src", src)
    new, new_name, _ = _kernel_path("link", "dst", dst)
    # As os.link: without a dir_fd it is link(2), which links a symlink
    # itself whatever follow_symlinks says; with one, linkat honours it.
    with_dir = src_dir_fd is not None or dst_dir_fd is not None
    flags = _AT_SYMLINK_FOLLOW if follow_symlinks and with_dir else 0
    await _call(
        _LINK,
        old,
        new,
        _dir(src_dir_fd),
        _dir(dst_dir_fd),
        flags=flags,
        filename=old_name,
        filename2=new_name,
    )


async def symlink(
    src: Path, dst: Path, target_is_directory: bool = False, *, dir_fd: int | None = None
) -> None:
    target, target_name, _ = _kernel_path("symlink", "src", src)
    link_path, link_name, _ = _kernel_path("symlink", "dst", dst)
    await _call(
        _SYMLINK,
        target,
        link_path,
        _AT_FDCWD,
        _dir(dir_fd),
        filename=target_name,
        filename2=link_name,
    )


async def access(
    path: Path,
    mode: int,
    *,
    dir_fd: int | None = None,
    effective_ids: bool = False,
    follow_symlinks: bool = True,
) -> bool:
    encoded, _, _ = _kernel_path("access", "path", path)
    flags = (_AT_EACCESS if effective_ids else 0) | (0 if follow_symlinks else _AT_SYMLINK_NOFOLLOW)
    result: bool = await _call(_ACCESS, encoded, None, _dir(dir_fd), flags=flags, mode=mode)
    return result


async def readlink(path: Path, *, dir_fd: int | None = None) -> str | bytes:
    encoded, name, _ = _kernel_path("readlink", "path", path)
    result: str | bytes = await _call(
        _READLINK, encoded, None, _dir(dir_fd), filename=name, names_as_str=isinstance(name, str)
    )
    return result


async def statvfs(path: PathOrFd) -> os.statvfs_result:
    encoded, name, fd = _kernel_path("statvfs", "path", path, allow_fd=True)
    result: os.statvfs_result = await _call(_STATVFS, encoded, None, fd, filename=name)
    return result


async def truncate(path: PathOrFd, length: int) -> None:
    encoded, name, fd = _kernel_path("truncate", "path", path, allow_fd=True)
    await _call(_TRUNCATE, encoded, None, fd, number=length, filename=name)


async def chmod(
    path: PathOrFd, mode: int, *, dir_fd: int | None = None, follow_symlinks: bool = True
) -> None:
    encoded, name, fd = _kernel_path("chmod", "path", path, allow_fd=True)
    if encoded is not None:
        fd = _dir(dir_fd)
    flags = 0 if follow_symlinks else _AT_SYMLINK_NOFOLLOW
    try:
        await _call(_CHMOD, encoded, None, fd, flags=flags, mode=mode, filename=name)
    except OSError as error:
        # Linux has no mode bits for a link itself: the os module says so
        # in these words.
        if follow_symlinks or error.errno != errno.EOPNOTSUPP:
            raise
        raise NotImplementedError("chmod: follow_symlinks unavailable on this platform") from None


async def utime(
    path: PathOrFd,
    *,
    ns: tuple[int, int] | None,
    dir_fd: int | None = None,
    follow_symlinks: bool = True,
) -> None:
    """os.utime with ``ns``; None: both times are the kernel's now (as
    os.utime without times, which needs only write access)."""
    encoded, _, fd = _kernel_path("utime", "path", path, allow_fd=True)
    if encoded is not None:
        fd = _dir(dir_fd)
    flags = 0 if follow_symlinks else _AT_SYMLINK_NOFOLLOW
    # os.utime's errors name no file: the same here.
    if ns is not None and (not isinstance(ns, tuple) or len(ns) != 2):
        raise TypeError("utime: 'ns' must be a tuple of two ints")
    if ns is None:
        await _call(_UTIME, encoded, None, fd, flags=flags, mode=_UTIME_NOW)
    else:
        await _call(_UTIME, encoded, None, fd, flags=flags, number=ns[0], number2=ns[1])


def _close_unclaimed(opening: asyncio.Future[int]) -> None:
    # The caller was cancelled while the open ran: the descriptor it made
    # is nobody's, and closes here.
    if not opening.cancelled() and opening.exception() is None:
        os.close(opening.result())


async def open_fd(path: Path, flags: int, mode: int = 0o777, *, dir_fd: int | None = None) -> int:
    """os.open: a new descriptor, not inheritable."""
    encoded, name, _ = _kernel_path("open", "path", path)
    opening = _call(
        _OPEN, encoded, None, _dir(dir_fd), flags=flags | os.O_CLOEXEC, mode=mode, filename=name
    )
    try:
        # Shielded: a cancelled caller must not lose a descriptor the open
        # makes an instant later.
        fd: int = await asyncio.shield(opening)
    except asyncio.CancelledError:
        opening.add_done_callback(_close_unclaimed)
        raise
    return fd


async def close_fd(fd: int) -> None:
    await _call(_CLOSE, None, None, fd)


async def fsync(fd: int) -> None:
    await _call(_FSYNC, None, None, fd)


async def read_dir(fd: int, most: int) -> DirEntries:
    """The next entries (at most ``most``) of the open directory ``fd``, each
    as (name, file type bits of its own lstat mode (0 when the file system
    cannot say), inode, file type bits of its target's mode when it is a
    link (minus the error number when the target cannot be had), else its
    own); ``.`` and ``..`` left out; an empty list at the end."""
    entries: DirEntries = await _call(_READ_DIR, None, None, fd, number=most)
    return entries


async def copy_data(src_fd: int, dst_fd: int) -> int:
    """Copies ``src_fd`` from its position to its end into ``dst_fd`` at its
    position, in the kernel; the count of bytes."""
    # In steps: a cancelled copy stops after the step in flight instead of
    # running to the end on a worker (a copy onto its own growing end has
    # none).
    copied = 0
    while True:
        stepping = _call(_COPY_DATA, None, None, src_fd, dst_fd, number=_COPY_STEP)
        try:
            step: int = await asyncio.shield(stepping)
        except asyncio.CancelledError:
            # The step goes on using both descriptor numbers until it ends:
            # the caller may close them (and a new file take a number) only
            # after that.
            await asyncio.wait([stepping])
            raise
        if not step:
            return copied
        copied += step


async def sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> int:
    sent: int = await _call(
        _SENDFILE,
        None,
        None,
        out_fd,
        in_fd,
        flags=_SENDFILE_AT_POSITION if offset is None else 0,
        number=0 if offset is None else offset,
        number2=count,
    )
    return sent


async def read_bytes(path: Path) -> bytes:
    """The whole content of the file at ``path``, as
    ``open(path, "rb").read()`` gives it, with its errors: read until a read
    returns nothing (``/proc`` files report a size of 0). One hand-off: when
    the kernel can answer from its caches without waiting, on the loop
    thread at once; else open, read and close as one task on a worker."""
    encoded, name, _ = _kernel_path("open", "path", path)
    content: bytes = await _call(_READ_FILE, encoded, filename=name)
    return content


read_file = read_bytes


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
    after it. Errors name ``path``. A cancelled write raises only once it
    has ended (it may have landed): it never replaces the file after the
    caller went on, over what the caller wrote since."""
    encoded, name, _ = _kernel_path("open", "path", path)
    flags = (_WRITE_ATOMIC if atomic else 0) | (_WRITE_DURABLE if durable else 0)
    writing = _call(_WRITE_FILE, encoded, flags=flags, mode=mode, filename=name, data=data)
    try:
        await asyncio.shield(writing)
    except asyncio.CancelledError:
        await asyncio.wait([writing])
        raise
