"""The shutil module's file and tree operations as coroutine functions.

Results, errors and metadata are shutil's; file data is copied by the
kernel from one descriptor to the other, never through Python objects.
Callbacks (``ignore``, ``copy_function``, ``onerror``) may be plain
functions, as shutil takes, or coroutine functions.
"""

from __future__ import annotations

import errno
import inspect
import os
import shutil
import sys
from collections.abc import Awaitable, Callable, Iterable
from stat import S_IFDIR, S_IFMT, S_IMODE, S_ISDIR, S_ISFIFO
from types import TracebackType
from typing import Any, Protocol, TypeAlias, TypeVar

import quillmoss.os as _qos
from quillmoss import _fs
from quillmoss._cancel_safe import open_descriptor, run_to_end
from quillmoss._fs import Path

__all__ = [
    "Error",
    "SameFileError",
    "SpecialFileError",
    "copy",
    "copy2",
    "copyfile",
    "copyfileobj",
    "copymode",
    "copystat",
    "copytree",
    "disk_usage",
    "ignore_patterns",
    "move",
    "rmtree",
]

# shutil's own exception classes, so that handlers written for shutil catch ours.
Error = shutil.Error
SameFileError = shutil.SameFileError
SpecialFileError = shutil.SpecialFileError
ignore_patterns = shutil.ignore_patterns

T = TypeVar("T")
Source: TypeAlias = "Path | _qos.DirEntry[Any]"
ExcInfo: TypeAlias = "tuple[type[BaseException], BaseException, TracebackType]"
OnError: TypeAlias = "Callable[[Callable[..., Any], Any, ExcInfo], object]"

_READ_FLAGS = os.O_RDONLY | os.O_CLOEXEC
_WRITE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC
# A directory is opened without blocking so that a FIFO met in its place is
# refused (ENOTDIR) rather than waiting for a writer.
_TREE_FLAGS = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC


async def _maybe_await(value: T | Awaitable[T]) -> T:
    if inspect.isawaitable(value):
        return await value
    return value


async def _stat(fn: Source, follow_symlinks: bool = True) -> os.stat_result:
    if isinstance(fn, _qos.DirEntry):
        return await fn.stat(follow_symlinks=follow_symlinks)
    return await _fs.stat(fn, follow_symlinks=follow_symlinks)


async def _islink(fn: Source) -> bool:
    if isinstance(fn, _qos.DirEntry):
        return fn.is_symlink()
    return await _qos.path.islink(fn)


async def _samefile(src: Source, dst: Path) -> bool:
    try:
        return os.path.samestat(await _stat(src), await _fs.stat(dst))
    except OSError:
        return False


def _fspath(fn: Source) -> Any:
    return fn.path if isinstance(fn, _qos.DirEntry) else fn


class _Readable(Protocol):
    def read(self, size: int = ..., /) -> Awaitable[bytes] | bytes: ...


class _Writable(Protocol):
    def write(self, data: bytes, /) -> Awaitable[object] | object: ...


async def copyfileobj(fsrc: _Readable, fdst: _Writable, length: int = 0) -> None:
    """shutil.copyfileobj between objects whose read and write may be awaited
    (quillmoss files) or plain."""
    length = length or shutil.COPY_BUFSIZE  # type: ignore[attr-defined]
    while data := await _maybe_await(fsrc.read(length)):
        await _maybe_await(fdst.write(data))


async def copyfile(src: Source, dst: Path, *, follow_symlinks: bool = True) -> Any:
    """shutil.copyfile."""
    if await _samefile(src, dst):
        raise SameFileError(f"{src!r} and {dst!r} are the same file")
    for fn in (src, dst):
        try:
            st = await _stat(fn)
        except OSError:
            # Most likely absent: the open below reports it.
            continue
        if S_ISFIFO(st.st_mode):
            raise SpecialFileError(f"`{_fspath(fn)}` is a named pipe")
    source = _fspath(src)
    if not follow_symlinks and await _islink(src):
        await _fs.symlink(await _fs.readlink(source), dst)
        return dst
    in_fd = await open_descriptor(source, _READ_FLAGS)
    try:
        if S_ISDIR((await _fs.stat(in_fd)).st_mode):
            # The kernel opens a directory for reading; the built-in open
            # shutil uses refuses it, naming the source.
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), os.fspath(source))
        try:
            out_fd = await open_descriptor(dst, _WRITE_FLAGS, 0o666)
        except IsADirectoryError as exc:
            # shutil's clearer report of a destination ending in a missing folder.
            if not await _qos.path.exists(dst):
                raise FileNotFoundError(f"Directory does not exist: {dst!s}") from exc
            raise
        try:
            # Not run to its end: a cancelled copy stops after the step in flight.
            await _fs.copy_data(in_fd, out_fd)
        finally:
            await run_to_end(_fs.close_fd(out_fd))
    finally:
        await run_to_end(_fs.close_fd(in_fd))
    return dst


async def copymode(src: Source, dst: Path, *, follow_symlinks: bool = True) -> None:
    """shutil.copymode."""
    if not follow_symlinks and await _islink(src) and await _qos.path.islink(dst):
        # Linux has no lchmod: shutil leaves a pair of links alone.
        return
    st = await _stat(src)
    await _fs.chmod(dst, S_IMODE(st.st_mode))


async def copystat(src: Source, dst: Path, *, follow_symlinks: bool = True) -> None:
    """shutil.copystat: mode bits and times to the nanosecond; extended
    attributes are not copied."""
    follow = follow_symlinks or not (await _islink(src) and await _qos.path.islink(dst))
    st = await _stat(src, follow_symlinks=follow)
    await _fs.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns), follow_symlinks=follow)
    if not follow:
        # The mode of a link cannot be set on Linux; shutil skips it too.
        return
    await _fs.chmod(dst, S_IMODE(st.st_mode))


async def _into_directory(src: Source, dst: Path) -> Any:
    if await _qos.path.isdir(dst):
        return os.path.join(dst, os.path.basename(_fspath(src)))
    return dst


async def copy(src: Source, dst: Path, *, follow_symlinks: bool = True) -> Any:
    """shutil.copy: the data and the permission bits."""
    dst = await _into_directory(src, dst)
    await copyfile(src, dst, follow_symlinks=follow_symlinks)
    await copymode(src, dst, follow_symlinks=follow_symlinks)
    return dst


async def copy2(src: Source, dst: Path, *, follow_symlinks: bool = True) -> Any:
    """shutil.copy2: the data, permission bits and times."""
    dst = await _into_directory(src, dst)
    await copyfile(src, dst, follow_symlinks=follow_symlinks)
    await copystat(src, dst, follow_symlinks=follow_symlinks)
    return dst


CopyFunction: TypeAlias = "Callable[[Any, Any], Awaitable[object] | object]"
Ignore: TypeAlias = "Callable[[Any, list[Any]], Awaitable[Iterable[Any]] | Iterable[Any]]"


async def copytree(
    src: Path,
    dst: Path,
    symlinks: bool = False,
    ignore: Ignore | None = None,
    copy_function: CopyFunction = copy2,
    ignore_dangling_symlinks: bool = False,
    dirs_exist_ok: bool = False,
) -> Any:
    """shutil.copytree."""
    async with _qos.scandir(src) as entries_it:
        entries = [entry async for entry in entries_it]
    ignored: Iterable[Any] = ()
    if ignore is not None:
        ignored = await _maybe_await(ignore(os.fspath(src), [e.name for e in entries]))
    await _qos.makedirs(dst, exist_ok=dirs_exist_ok)
    src_dir: Any = src
    dst_dir: Any = dst
    errors: list[Any] = []
    use_entry = copy_function is copy2 or copy_function is copy
    for entry in entries:
        if entry.name in ignored:
            continue
        srcname = os.path.join(src_dir, entry.name)
        dstname = os.path.join(dst_dir, entry.name)
        srcobj = entry if use_entry else srcname
        try:
            await _copy_tree_entry(
                entry,
                srcobj,
                srcname,
                dstname,
                symlinks,
                ignore,
                copy_function,
                ignore_dangling_symlinks,
                dirs_exist_ok,
            )
        except Error as err:
            errors.extend(err.args[0])
        except OSError as why:
            errors.append((srcname, dstname, str(why)))
    try:
        await copystat(src, dst)
    except OSError as why:
        errors.append((src, dst, str(why)))
    if errors:
        raise Error(errors)
    return dst


async def _copy_tree_entry(
    entry: _qos.DirEntry[Any],
    srcobj: Any,
    srcname: Any,
    dstname: Any,
    symlinks: bool,
    ignore: Ignore | None,
    copy_function: CopyFunction,
    ignore_dangling_symlinks: bool,
    dirs_exist_ok: bool,
) -> None:
    if entry.is_symlink():
        linkto = await _fs.readlink(srcname)
        if symlinks:
            # Made here rather than left to copy_function: a custom one may
            # not know about links.
            await _fs.symlink(linkto, dstname)
            await copystat(srcobj, dstname, follow_symlinks=False)
            return
        # As shutil: the link's text is looked up as given, relative to the
        # working directory.
        if ignore_dangling_symlinks and not await _qos.path.exists(linkto):
            return
    if entry.is_dir():
        await copytree(
            srcobj,
            dstname,
            symlinks,
            ignore,
            copy_function,
            ignore_dangling_symlinks,
            dirs_exist_ok,
        )
    else:
        await _maybe_await(copy_function(srcobj, dstname))


def _raise_current(*args: object) -> None:
    # Called from inside the handler of the error it re-raises.
    raise


def _ignore(*args: object) -> None:
    pass


async def _report(onerror: OnError, func: Callable[..., Any], path: Any) -> None:
    """Hands the error being handled to ``onerror`` with the standard
    library's function that shutil would name."""
    await _maybe_await(onerror(func, path, sys.exc_info()))  # type: ignore[arg-type]


async def rmtree(
    path: Path,
    ignore_errors: bool = False,
    onerror: OnError | None = None,
    *,
    dir_fd: int | None = None,
) -> None:
    """shutil.rmtree: never follows a link; ``onerror`` is called with the
    os function shutil would name (os.unlink, os.rmdir, ...)."""
    if ignore_errors:
        onerror = _ignore
    elif onerror is None:
        onerror = _raise_current
    if isinstance(path, bytes):
        # shutil's descriptor-based walk works on str paths.
        path = os.fsdecode(path)
    try:
        orig = await _fs.stat(path, dir_fd=dir_fd, follow_symlinks=False)
    except Exception:
        await _report(onerror, os.lstat, path)
        return
    try:
        fd = await open_descriptor(path, _TREE_FLAGS, dir_fd=dir_fd)
    except Exception:
        await _report(onerror, os.open, path)
        return
    await _remove_opened(fd, orig, path, path, dir_fd, onerror)


async def _list_entries(fd: int) -> list[tuple[bytes, int, int, int]]:
    entries: list[tuple[bytes, int, int, int]] = []
    while chunk := await run_to_end(_fs.read_dir(fd, _qos.SCANDIR_CHUNK)):
        entries.extend(chunk)
    return entries


async def _rmtree_in(topfd: int, path: Any, onerror: OnError) -> None:
    """Removes the contents of the directory open as ``topfd`` (named
    ``path`` in errors), each name relative to the descriptor so that a
    directory swapped for a link meanwhile is never followed."""
    try:
        entries = await _list_entries(topfd)
    except OSError as err:
        err.filename = path
        await _report(onerror, os.scandir, path)
        return
    for raw, kind, _inode, _target in entries:
        name = os.fsdecode(raw)
        fullname = os.path.join(path, name)
        if kind == 0:
            kind = await _learn_kind(name, topfd)
        if kind != S_IFDIR:
            try:
                await _fs.unlink(name, dir_fd=topfd)
            except OSError:
                await _report(onerror, os.unlink, fullname)
            continue
        try:
            orig = await _fs.stat(name, dir_fd=topfd, follow_symlinks=False)
        except OSError:
            await _report(onerror, os.lstat, fullname)
            continue
        if not S_ISDIR(orig.st_mode):
            # Replaced since it was listed: remove whatever is there now.
            try:
                await _fs.unlink(name, dir_fd=topfd)
            except OSError:
                await _report(onerror, os.unlink, fullname)
            continue
        await _rmtree_subdirectory(topfd, name, fullname, orig, onerror)


async def _learn_kind(name: str, dir_fd: int) -> int:
    """The file type a directory listing left unknown; 0 (not a directory,
    so unlinked) where it cannot be had, as shutil treats it."""
    try:
        st = await _fs.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    except OSError:
        return 0
    return S_IFMT(st.st_mode)


async def _rmtree_subdirectory(
    topfd: int, name: str, fullname: str, orig: os.stat_result, onerror: OnError
) -> None:
    try:
        dirfd = await open_descriptor(name, _TREE_FLAGS, dir_fd=topfd)
    except OSError:
        await _report(onerror, os.open, fullname)
        return
    await _remove_opened(dirfd, orig, name, fullname, topfd, onerror)


async def _remove_opened(
    fd: int,
    orig: os.stat_result,
    name: Path,
    fullname: Any,
    dir_fd: int | None,
    onerror: OnError,
) -> None:
    """Empties and removes the directory open as ``fd`` (``name`` in
    ``dir_fd``), if it is still the one ``orig`` described; closes ``fd``."""
    fd_open = True
    try:
        if os.path.samestat(orig, await _fs.stat(fd)):
            await _rmtree_in(fd, fullname, onerror)
            try:
                fd_open = False
                await run_to_end(_fs.close_fd(fd))
                await _fs.rmdir(name, dir_fd=dir_fd)
            except OSError:
                await _report(onerror, os.rmdir, fullname)
        else:
            try:
                # A link to a directory: removing through it is refused.
                raise OSError("Cannot call rmtree on a symbolic link")
            except OSError:
                await _report(onerror, os.path.islink, fullname)
    finally:
        if fd_open:
            await run_to_end(_fs.close_fd(fd))


def _basename(path: Any) -> Any:
    """The last component, ignoring a trailing slash. A bytes path raises
    TypeError here, as in shutil.move, which strips it with a str."""
    return os.path.basename(os.fspath(path).rstrip(os.sep))


def _destination_in_source(src: Any, dst: Any) -> bool:
    """Whether ``dst`` lies inside the directory ``src``. Bytes paths raise
    TypeError, as in shutil.move."""
    src = os.path.abspath(src)
    dst = os.path.abspath(dst)
    if not src.endswith(os.sep):
        src += os.sep
    if not dst.endswith(os.sep):
        dst += os.sep
    return bool(dst.startswith(src))


async def move(src: Path, dst: Path, copy_function: CopyFunction = copy2) -> Any:
    """shutil.move: a rename where it can, else a copy (of a tree too) and
    the removal of the source."""
    real_dst: Any = dst
    if await _qos.path.isdir(dst):
        if await _samefile(src, dst):
            # A case-insensitive file system may still want the new spelling.
            await _fs.rename(src, dst)
            return None
        real_dst = os.path.join(dst, _basename(src))
        if await _qos.path.exists(real_dst):
            raise Error(f"Destination path '{real_dst!s}' already exists")
    try:
        await _fs.rename(src, real_dst)
    except OSError:
        await _move_by_copy(src, dst, real_dst, copy_function)
    return real_dst


async def _move_by_copy(src: Path, dst: Path, real_dst: Any, copy_function: CopyFunction) -> None:
    if await _qos.path.islink(src):
        await _fs.symlink(await _fs.readlink(src), real_dst)
        await _fs.unlink(src)
    elif await _qos.path.isdir(src):
        if _destination_in_source(src, dst):
            raise Error(f"Cannot move a directory '{src!s}' into itself '{dst!s}'.")
        # shutil looks at the source's flags here (immutable files); the
        # stat is kept for its errors, Linux has no such flags.
        await _fs.stat(src)
        await copytree(src, real_dst, copy_function=copy_function, symlinks=True)
        await rmtree(src)
    else:
        await _maybe_await(copy_function(src, real_dst))
        await _fs.unlink(src)


async def disk_usage(path: Path | int) -> Any:
    """shutil.disk_usage."""
    st = await _fs.statvfs(path)
    free = st.f_bavail * st.f_frsize
    total = st.f_blocks * st.f_frsize
    used = (st.f_blocks - st.f_bfree) * st.f_frsize
    return shutil._ntuple_diskusage(total, used, free)
