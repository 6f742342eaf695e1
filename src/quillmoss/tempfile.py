"""Temporary files and directories for asyncio, with tempfile's arguments,
names and modes: their creation, their files' I/O and their removal run off
the loop. The files are quillmoss files.

The classes are async context managers::

    async with quillmoss.tempfile.NamedTemporaryFile("w+") as f:
        await f.write("draft")

and remove what they created when the block is left, however it is left
(an exception, a cancellation: the removal itself is never cut short).
"""

from __future__ import annotations

import asyncio
import contextlib
import errno
import functools
import io
import os
import posixpath
import stat
import sys
import tempfile as _tempfile
from collections.abc import Awaitable, Callable, Coroutine, Iterable
from types import TracebackType
from typing import Any, AnyStr, Generic, TypeVar, overload

from quillmoss import _fs
from quillmoss._open import open as _open
from quillmoss._text import AsyncTextFile
from quillmoss._wrapper import AsyncBinaryFile

__all__ = [
    "NamedTemporaryFile",
    "SpooledTemporaryFile",
    "TemporaryDirectory",
    "TemporaryFile",
    "gettempdir",
    "gettempdirb",
    "mkdtemp",
    "mkstemp",
]

_T = TypeVar("_T")
_File = AsyncBinaryFile | AsyncTextFile
_Name = str | bytes
_Dir = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# tempfile's: a new file only, never through a link, not inherited.
_OPEN_FLAGS = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_DIRECTORY_CHUNK = 256
# O_TMPFILE unknown to the kernel (before Linux 3.11) reads as O_DIRECTORY:
# learnt once, as tempfile does.
_unnamed_files_work = hasattr(os, "O_TMPFILE")


# --- running cleanup to its end


async def _run_to_end(
    work: Coroutine[Any, Any, _T], undo: Callable[[_T], Coroutine[Any, Any, None]] | None = None
) -> _T:
    """Runs ``work`` to its end even when the caller is cancelled meanwhile
    (a half-made file or a half-removed tree would be left behind). The
    cancellation is raised once it ended, after ``undo`` of its result: what
    was made for a caller who is gone is taken away again."""
    task = asyncio.ensure_future(work)
    interrupted = False
    while not task.done():
        try:
            # wait() never cancels the task it waits for.
            await asyncio.wait({task})
        except asyncio.CancelledError:
            interrupted = True
    result = task.result()
    if interrupted:
        if undo is not None:
            await _run_to_end(undo(result))
        raise asyncio.CancelledError
    return result


# --- names and places


def _output_type(*args: object) -> type[str] | type[bytes]:
    # tempfile's own rule (str and bytes may not be mixed); pure.
    kind: type[str] | type[bytes] = _tempfile._infer_return_type(*args)  # type: ignore[attr-defined]
    return kind


async def _sanitize(
    prefix: AnyStr | None, suffix: AnyStr | None, dir: _Dir | None
) -> tuple[_Name, _Name, _Name, type[str] | type[bytes]]:
    """tempfile's defaults for the name's parts: "tmp", "", the temporary
    directory (found off the loop)."""
    output_type = _output_type(prefix, suffix, dir)
    text = output_type is str
    prefix_: _Name = prefix if prefix is not None else _tempfile.template
    suffix_: _Name = suffix if suffix is not None else ""
    if not text:
        prefix_, suffix_ = os.fsencode(prefix_), os.fsencode(suffix_)
    where: _Name
    if dir is not None:
        where = os.fspath(dir)
    else:
        where = await gettempdir() if text else await gettempdirb()
    return prefix_, suffix_, where, output_type


def _candidate_names(output_type: type[str] | type[bytes]) -> Iterable[_Name]:
    names: Iterable[str] = _tempfile._get_candidate_names()  # type: ignore[attr-defined]
    if output_type is bytes:
        return map(os.fsencode, names)
    return names


def _join(directory: _Name, name: _Name) -> _Name:
    return posixpath.join(directory, name)  # type: ignore[arg-type]


def _absolute(path: _Name) -> _Name:
    """os.path.abspath: string work on the working directory's name."""
    cwd: _Name = os.getcwdb() if isinstance(path, bytes) else os.getcwd()
    return posixpath.normpath(_join(cwd, path))


async def _find_tempdir() -> str:
    """tempfile's search for a usable temporary directory: the first
    candidate in which a new file can be made and written."""
    candidates: list[str] = _tempfile._candidate_tempdir_list()  # type: ignore[attr-defined]
    names = iter(_candidate_names(str))
    for candidate in candidates:
        if candidate != os.curdir:
            candidate = str(_absolute(candidate))
        for _attempt in range(100):
            probe = _join(candidate, next(names))
            try:
                fd = await _fs.open_fd(probe, _OPEN_FLAGS, 0o600)
            except FileExistsError:
                continue
            except OSError:
                break  # no permission, no such directory: the next candidate
            try:
                await _fs.close_fd(fd)
                await _fs.write_file(probe, b"blat")
            except OSError:
                await _unlink_quietly(probe)
                break
            await _fs.unlink(probe)
            return candidate
    raise FileNotFoundError(errno.ENOENT, f"No usable temporary directory found in {candidates}")


async def _unlink_quietly(path: _Name) -> None:
    # A probe that could not be written may not be removable either.
    with contextlib.suppress(OSError):
        await _fs.unlink(path)


async def _tempdir() -> str | bytes:
    if _tempfile.tempdir is None:
        # Shared with tempfile: once found, both use it.
        _tempfile.tempdir = await _find_tempdir()
    found: str | bytes = _tempfile.tempdir
    return found


async def gettempdir() -> str:
    """tempfile.gettempdir(), found off the loop (a coroutine)."""
    return os.fsdecode(await _tempdir())


async def gettempdirb() -> bytes:
    """tempfile.gettempdirb(), found off the loop (a coroutine)."""
    return os.fsencode(await _tempdir())


# --- files and directories with new names


async def _make_file(directory: _Name, prefix: _Name, suffix: _Name, output_type: type) -> Any:
    """tempfile's _mkstemp_inner: (descriptor, absolute name) of a new file,
    trying another name while the one drawn exists."""
    directory = _absolute(directory)
    names = iter(_candidate_names(output_type))
    for _attempt in range(_tempfile.TMP_MAX):
        path = _join(directory, prefix + next(names) + suffix)  # type: ignore[operator]
        sys.audit("tempfile.mkstemp", path)
        try:
            fd = await _fs.open_fd(path, _OPEN_FLAGS, 0o600)
        except FileExistsError:
            continue
        return fd, path
    raise FileExistsError(errno.EEXIST, "No usable temporary file name found")


async def _undo_file(made: tuple[int, _Name]) -> None:
    fd, path = made
    await _fs.close_fd(fd)
    await _fs.unlink(path)


async def _undo_directory(path: _Name) -> None:
    await _remove_tree(path, ignore_errors=False)


@overload
async def mkstemp(
    suffix: str | None = None,
    prefix: str | None = None,
    dir: str | os.PathLike[str] | None = None,
    text: bool = False,
) -> tuple[int, str]: ...
@overload
async def mkstemp(
    suffix: bytes | None = None,
    prefix: bytes | None = None,
    dir: bytes | os.PathLike[bytes] | None = None,
    text: bool = False,
) -> tuple[int, bytes]: ...
async def mkstemp(
    suffix: Any = None, prefix: Any = None, dir: Any = None, text: bool = False
) -> tuple[int, Any]:
    """tempfile.mkstemp() off the loop: (descriptor, absolute name) of a new
    file readable and writable by its owner only; the caller removes it."""
    prefix, suffix, where, output_type = await _sanitize(prefix, suffix, dir)
    made: tuple[int, Any] = await _run_to_end(
        _make_file(where, prefix, suffix, output_type), _undo_file
    )
    return made


async def _make_directory(directory: _Name, prefix: _Name, suffix: _Name, output_type: type) -> Any:
    names = iter(_candidate_names(output_type))
    for _attempt in range(_tempfile.TMP_MAX):
        path = _join(directory, prefix + next(names) + suffix)  # type: ignore[operator]
        sys.audit("tempfile.mkdtemp", path)
        try:
            await _fs.mkdir(path, 0o700)
        except FileExistsError:
            continue
        return path
    raise FileExistsError(errno.EEXIST, "No usable temporary directory name found")


@overload
async def mkdtemp(
    suffix: str | None = None, prefix: str | None = None, dir: str | os.PathLike[str] | None = None
) -> str: ...
@overload
async def mkdtemp(
    suffix: bytes | None = None,
    prefix: bytes | None = None,
    dir: bytes | os.PathLike[bytes] | None = None,
) -> bytes: ...
async def mkdtemp(suffix: Any = None, prefix: Any = None, dir: Any = None) -> Any:
    """tempfile.mkdtemp() off the loop: the name of a new directory only its
    owner may use; the caller removes it."""
    prefix, suffix, where, output_type = await _sanitize(prefix, suffix, dir)
    return await _run_to_end(_make_directory(where, prefix, suffix, output_type), _undo_directory)


async def _make_unnamed_file(prefix: Any, suffix: Any, dir: Any) -> int:
    """A descriptor of a file with no name, as tempfile.TemporaryFile makes
    it: O_TMPFILE where the kernel and file system have it, else a new file
    removed at once."""
    global _unnamed_files_work
    prefix, suffix, where, output_type = await _sanitize(prefix, suffix, dir)
    if _unnamed_files_work:
        flags = (_OPEN_FLAGS | os.O_TMPFILE) & ~os.O_CREAT
        try:
            return await _fs.open_fd(where, flags, 0o600)
        except IsADirectoryError:
            _unnamed_files_work = False
        except OSError:
            pass  # this file system has no unnamed files
    fd: int
    fd, path = await _make_file(where, prefix, suffix, output_type)
    try:
        await _fs.unlink(path)
    except BaseException:
        await _fs.close_fd(fd)
        raise
    return fd


async def _close_fd(fd: int) -> None:
    await _fs.close_fd(fd)


# --- the files


class _FileArguments:
    """open()'s arguments for a temporary file, tempfile's defaults."""

    def __init__(
        self,
        mode: str,
        buffering: int,
        encoding: str | None,
        newline: str | None,
        errors: str | None,
    ) -> None:
        if "b" not in mode:
            encoding = io.text_encoding(encoding)
        self.mode = mode
        self.buffering = buffering
        self.encoding = encoding
        self.newline = newline
        self.errors = errors

    async def adopt(self, fd: int) -> _File:
        """The quillmoss file over ``fd``; ``fd`` is closed if it cannot be
        made."""
        try:
            opener = _open(
                fd,
                self.mode,
                self.buffering,
                encoding=self.encoding,
                errors=self.errors,
                newline=self.newline,
            )
            file: _File = await opener
        except BaseException:
            await _fs.close_fd(fd)
            raise
        return file


async def _close_file(file: _File) -> None:
    await file.close()


class TemporaryFile:
    """tempfile.TemporaryFile as an async context manager: a quillmoss file
    with no name, gone once closed (closed when the block is left)."""

    def __init__(
        self,
        mode: str = "w+b",
        buffering: int = -1,
        encoding: str | None = None,
        newline: str | None = None,
        suffix: AnyStr | None = None,
        prefix: AnyStr | None = None,
        dir: _Dir | None = None,
        *,
        errors: str | None = None,
    ) -> None:
        self._arguments = _FileArguments(mode, buffering, encoding, newline, errors)
        self._name_parts: tuple[Any, Any, Any] = (prefix, suffix, dir)
        self._file: _File | None = None

    async def _create(self) -> _File:
        fd = await _make_unnamed_file(*self._name_parts)
        return await self._arguments.adopt(fd)

    async def __aenter__(self) -> Any:
        self._file = await _run_to_end(self._create(), _close_file)
        return self._file

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        file, self._file = self._file, None
        if file is not None:
            await _run_to_end(file.close())


def _name_file(file: _File, name: _Name) -> None:
    """Makes ``file`` report ``name`` rather than its descriptor, as
    tempfile names the file it opened on a descriptor."""
    file._name = name
    if isinstance(file, AsyncTextFile):
        file.buffer._name = name


class NamedTemporaryFile:
    """tempfile.NamedTemporaryFile as an async context manager: a quillmoss
    file whose ``name`` is its absolute path, removed (with ``delete``) when
    the block is left; closing it earlier does not remove it."""

    def __init__(
        self,
        mode: str = "w+b",
        buffering: int = -1,
        encoding: str | None = None,
        newline: str | None = None,
        suffix: AnyStr | None = None,
        prefix: AnyStr | None = None,
        dir: _Dir | None = None,
        delete: bool = True,
        *,
        errors: str | None = None,
    ) -> None:
        self._arguments = _FileArguments(mode, buffering, encoding, newline, errors)
        self._name_parts: tuple[Any, Any, Any] = (prefix, suffix, dir)
        self.delete = delete
        self.name: _Name | None = None
        self._file: _File | None = None

    async def _create(self) -> tuple[_File, _Name]:
        prefix, suffix, where, output_type = await _sanitize(*self._name_parts)
        fd, path = await _make_file(where, prefix, suffix, output_type)
        try:
            file = await self._arguments.adopt(fd)
        except BaseException:
            await _fs.unlink(path)
            raise
        _name_file(file, path)
        file.delete = self.delete  # type: ignore[union-attr]
        return file, path

    async def _remove(self, made: tuple[_File, _Name]) -> None:
        file, path = made
        try:
            await file.close()
        finally:
            if self.delete:
                await _fs.unlink(path)

    async def __aenter__(self) -> Any:
        made = await _run_to_end(self._create(), self._remove)
        self._file, self.name = made
        return self._file

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        file, self._file = self._file, None
        if file is not None and self.name is not None:
            await _run_to_end(self._remove((file, self.name)))


class SpooledTemporaryFile:
    """tempfile.SpooledTemporaryFile for asyncio: kept in memory until a
    write takes it past ``max_size`` (the same write as tempfile's) or
    :meth:`rollover` is awaited, then a :class:`TemporaryFile`. Its methods
    are coroutines in memory as on disk. Unlike tempfile's, ``fileno()``
    does not roll the file over (it cannot wait): await ``rollover()``
    first."""

    def __init__(
        self,
        max_size: int = 0,
        mode: str = "w+b",
        buffering: int = -1,
        encoding: str | None = None,
        newline: str | None = None,
        suffix: AnyStr | None = None,
        prefix: AnyStr | None = None,
        dir: _Dir | None = None,
        *,
        errors: str | None = None,
    ) -> None:
        self._arguments = _FileArguments(mode, buffering, encoding, newline, errors)
        self._name_parts: tuple[Any, Any, Any] = (prefix, suffix, dir)
        self._memory: io.BytesIO | io.TextIOWrapper | None
        if "b" in mode:
            self._memory = io.BytesIO()
        else:
            self._memory = io.TextIOWrapper(
                io.BytesIO(),
                encoding=self._arguments.encoding,
                errors=errors,
                newline=newline,
            )
        self._disk: _File | None = None
        self._max_size = max_size

    # --- in memory, then on disk

    @property
    def _rolled(self) -> bool:
        return self._disk is not None

    @property
    def _file(self) -> Any:
        return self._disk if self._disk is not None else self._memory

    async def _check(self) -> None:
        # tempfile's test, on the position after the write.
        if self._memory is not None and self._max_size and self._memory.tell() > self._max_size:
            await self.rollover()

    async def rollover(self) -> None:
        """Moves the content to a file on disk, at the same position."""
        memory = self._memory
        if memory is None:
            return
        fd = await _make_unnamed_file(*self._name_parts)
        disk = await self._arguments.adopt(fd)
        try:
            memory.flush()
            position = memory.tell()
            if isinstance(memory, io.TextIOWrapper):
                content = memory.buffer.getvalue()  # type: ignore[attr-defined]
                assert isinstance(disk, AsyncTextFile)
                await disk.buffer.write(content)
            else:
                assert isinstance(disk, AsyncBinaryFile)
                await disk.write(memory.getvalue())
            await disk.seek(position, 0)
        except BaseException:
            await _run_to_end(disk.close())
            raise
        self._disk, self._memory = disk, None
        memory.close()

    # --- what tempfile's answers at once

    @property
    def closed(self) -> bool:
        closed: bool = self._file.closed
        return closed

    @property
    def encoding(self) -> str:
        encoding: str = self._file.encoding
        return encoding

    @property
    def errors(self) -> str | None:
        errors: str | None = self._file.errors
        return errors

    @property
    def mode(self) -> str:
        try:
            mode: str = self._file.mode
        except AttributeError:
            return self._arguments.mode
        return mode

    @property
    def name(self) -> object:
        try:
            return self._file.name
        except AttributeError:
            return None

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        newlines: str | tuple[str, ...] | None = self._file.newlines
        return newlines

    def fileno(self) -> int:
        if self._disk is None:
            raise io.UnsupportedOperation(
                "fileno: the file is still in memory; await rollover() first"
            )
        return self._disk.fileno()

    def isatty(self) -> bool:
        isatty: bool = self._file.isatty()
        return isatty

    def readable(self) -> bool:
        readable: bool = self._file.readable()
        return readable

    def writable(self) -> bool:
        writable: bool = self._file.writable()
        return writable

    def seekable(self) -> bool:
        seekable: bool = self._file.seekable()
        return seekable

    # --- the coroutines

    async def _call(self, name: str, *args: Any) -> Any:
        if self._disk is not None:
            return await getattr(self._disk, name)(*args)
        return getattr(self._memory, name)(*args)

    async def read(self, size: int | None = -1) -> Any:
        return await self._call("read", size)

    async def read1(self, size: int = -1) -> bytes:
        result: bytes = await self._call("read1", size)
        return result

    async def readinto(self, buffer: Any) -> int:
        result: int = await self._call("readinto", buffer)
        return result

    async def readline(self, size: int | None = -1) -> Any:
        return await self._call("readline", size)

    async def readlines(self, hint: int | None = -1) -> list[Any]:
        result: list[Any] = await self._call("readlines", hint)
        return result

    async def write(self, data: Any) -> int:
        written: int = await self._call("write", data)
        await self._check()
        return written

    async def writelines(self, lines: Iterable[Any]) -> None:
        await self._call("writelines", lines)
        await self._check()

    async def seek(self, offset: int, whence: int = 0) -> int:
        position: int = await self._call("seek", offset, whence)
        return position

    async def tell(self) -> int:
        position: int = await self._call("tell")
        return position

    async def truncate(self, size: int | None = None) -> int:
        if size is not None and size > self._max_size:
            await self.rollover()
        result: int = await self._call("truncate", size)
        return result

    async def flush(self) -> None:
        await self._call("flush")

    async def close(self) -> None:
        await self._call("close")

    def __aiter__(self) -> SpooledTemporaryFile:
        return self

    async def __anext__(self) -> Any:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def __aenter__(self) -> SpooledTemporaryFile:
        if self.closed:
            raise ValueError("Cannot enter context with closed file")
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await _run_to_end(self.close())


# --- directories


class TemporaryDirectory(Generic[AnyStr]):
    """tempfile.TemporaryDirectory as an async context manager: the block
    gets the new directory's name (bytes when given bytes); the directory
    and everything in it is removed when the block is left (links are
    removed, never followed). It is made on entering the block, not when
    the object is made."""

    name: AnyStr

    @overload
    def __init__(
        self: TemporaryDirectory[str],
        suffix: str | None = None,
        prefix: str | None = None,
        dir: str | os.PathLike[str] | None = None,
        ignore_cleanup_errors: bool = False,
    ) -> None: ...
    @overload
    def __init__(
        self: TemporaryDirectory[bytes],
        suffix: bytes | None = None,
        prefix: bytes | None = None,
        dir: bytes | os.PathLike[bytes] | None = None,
        ignore_cleanup_errors: bool = False,
    ) -> None: ...
    def __init__(
        self,
        suffix: Any = None,
        prefix: Any = None,
        dir: Any = None,
        ignore_cleanup_errors: bool = False,
    ) -> None:
        _output_type(prefix, suffix, dir)  # refuses mixed str and bytes at once
        self._name_parts: tuple[Any, Any, Any] = (suffix, prefix, dir)
        self._ignore_cleanup_errors = ignore_cleanup_errors
        self._made = False

    async def __aenter__(self) -> AnyStr:
        self.name = await mkdtemp(*self._name_parts)
        self._made = True
        return self.name

    async def cleanup(self) -> None:
        """Removes the directory and its content (once)."""
        if self._made:
            self._made = False
            await _run_to_end(_remove_tree(self.name, self._ignore_cleanup_errors))

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.cleanup()


async def _remove_tree(top: _Name, ignore_errors: bool) -> None:
    """Removes ``top`` and everything under it, never following a link, as
    tempfile's cleanup does: an entry already gone is passed over, and one
    refused for want of permission gets its owner's permission back on its
    directory and is tried again. Other errors are raised (ignored with
    ``ignore_errors``: the removal goes on with the rest)."""
    await _TreeRemoval(ignore_errors).remove_directory(top)


class _TreeRemoval:
    def __init__(self, ignore_errors: bool) -> None:
        self._ignore_errors = ignore_errors

    def _failed(self, exc: OSError) -> None:
        if not self._ignore_errors:
            raise exc

    async def _retry_after_permission(
        self, call: Callable[[], Awaitable[_T]], *directories: _Name
    ) -> _T | None:
        """``call()``; a PermissionError gives the directories back to their
        owner and tries once more. None when the entry is gone or the error
        is ignored."""
        try:
            try:
                return await call()
            except PermissionError:
                for directory in directories:
                    await _fs.chmod(directory, stat.S_IRWXU)
                return await call()
        except FileNotFoundError:
            return None
        except OSError as exc:
            self._failed(exc)
            return None

    async def _entries(self, path: _Name) -> list[tuple[_Name, bool]] | None:
        """(name, is a directory) of each entry, lstat's answer, read whole
        before anything in it is removed."""
        fd = await self._retry_after_permission(lambda: _fs.open_fd(path, _DIRECTORY_FLAGS), path)
        if fd is None:
            return None
        try:
            entries: list[tuple[_Name, bool]] = []
            while chunk := await _fs.read_dir(fd, _DIRECTORY_CHUNK):
                for name, kind, _inode, _target in chunk:
                    shown: _Name = os.fsdecode(name) if isinstance(path, str) else name
                    if not kind:
                        # The file system's listing does not say: ask.
                        info = await _fs.stat(_join(path, shown), follow_symlinks=False)
                        kind = stat.S_IFMT(info.st_mode)
                    entries.append((shown, kind == stat.S_IFDIR))
            return entries
        finally:
            await _fs.close_fd(fd)

    async def remove_directory(self, path: _Name, parent: _Name | None = None) -> None:
        entries = await self._entries(path)
        if entries is None:
            return
        for name, is_directory in entries:
            child = _join(path, name)
            if is_directory:
                await self.remove_directory(child, path)
            else:
                await self._retry_after_permission(functools.partial(_fs.unlink, child), path)
        parents = () if parent is None else (parent,)
        await self._retry_after_permission(lambda: _fs.rmdir(path), *parents)
