"""``quillmoss.Path``: pathlib's Path for asyncio. The pure parts answer at
once; everything that touches the disk is a coroutine (or an async iterator)
whose system calls run off the loop through the file system calls in _fs."""

from __future__ import annotations

import asyncio
import errno
import fnmatch
import io
import os
import pathlib
import re
import stat
import sys
from collections.abc import AsyncIterator, Callable, Sequence
from types import TracebackType
from typing import Any, TypeVar, cast

from quillmoss import _fs
from quillmoss._open import AsyncFileOpener
from quillmoss._open import open as _open
from quillmoss.os.path import realpath

__all__ = ["Path"]

_StrPath = str | os.PathLike[str]
_Self = TypeVar("_Self", bound="Path")
_T = TypeVar("_T")

# Errors that make pathlib's is_*() and exists() answer False rather than raise.
_IGNORED_ERRNOS = (errno.ENOENT, errno.ENOTDIR, errno.EBADF, errno.ELOOP)
# Entries asked of the kernel per directory read: enough to amortise the hop,
# few enough that a huge directory is never held whole.
_DIRECTORY_CHUNK = 256
_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC


def _ignored(exc: OSError) -> bool:
    return exc.errno in _IGNORED_ERRNOS


async def _close_directory(fd: int) -> None:
    await _fs.close_fd(fd)


class _Entry:
    """One directory entry as glob needs it: its name and whether it is a
    directory, answered like os.DirEntry.is_dir() from the types read_dir
    reports (a link's target type, or the error that stat gave on it)."""

    __slots__ = ("_kind", "_target", "name")

    def __init__(self, name: str, kind: int, target: int) -> None:
        self.name = name
        self._kind = kind
        self._target = target

    def is_dir(self, *, follow_symlinks: bool = True) -> bool:
        if self._kind != stat.S_IFLNK or not follow_symlinks:
            return self._kind == stat.S_IFDIR
        if self._target < 0:
            code = -self._target
            if code == errno.ENOENT:
                return False  # os.DirEntry: a dangling link is no directory
            raise OSError(code, os.strerror(code), self.name)
        return self._target == stat.S_IFDIR


async def _read_entries(path: pathlib.Path) -> list[_Entry]:
    """The whole listing of ``path``, its descriptor closed before returning
    (glob, as pathlib's, lists a directory before going into it)."""
    fd = await _fs.open_fd(path, _DIRECTORY_FLAGS)
    try:
        entries: list[_Entry] = []
        while chunk := await _fs.read_dir(fd, _DIRECTORY_CHUNK):
            entries += [
                _Entry(os.fsdecode(name), kind, target) for name, kind, _inode, target in chunk
            ]
        return entries
    finally:
        await _close_directory(fd)


class _DirectoryIterator:
    """``Path.iterdir()``: streams a directory's entries a chunk at a time.
    The directory's descriptor is closed when the listing ends, on
    ``aclose()``, when an ``async with`` around it is left, or at the latest
    when the iterator is dropped."""

    def __init__(self, directory: Path) -> None:
        self._directory = directory
        self._fd: int | None = None
        self._pending: list[str] = []
        self._finished = False

    def __aiter__(self) -> _DirectoryIterator:
        return self

    async def __anext__(self) -> Path:
        while not self._pending:
            if self._finished:
                raise StopAsyncIteration
            await self._read_more()
        return self._directory / self._pending.pop()

    async def _read_more(self) -> None:
        if self._fd is None:
            self._fd = await _fs.open_fd(self._directory._path, _DIRECTORY_FLAGS)
        chunk = await _fs.read_dir(self._fd, _DIRECTORY_CHUNK)
        if not chunk:
            await self.aclose()
            return
        # Reversed so that pop() hands the entries out in the kernel's order.
        self._pending = [os.fsdecode(name) for name, _kind, _inode, _target in reversed(chunk)]

    async def aclose(self) -> None:
        """Ends the listing and closes the directory."""
        self._finished = True
        self._pending = []
        fd, self._fd = self._fd, None
        if fd is not None:
            await _close_directory(fd)

    async def __aenter__(self) -> _DirectoryIterator:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.aclose()

    def __del__(self) -> None:
        # Left mid-listing (a break out of async for): nothing can be awaited
        # here, and closing a directory's descriptor never waits on the disk.
        fd, self._fd = self._fd, None
        if fd is not None:
            os.close(fd)


# --- glob: pathlib's selectors, each directory listed off the loop


class _Selector:
    """Matches one part of a glob pattern against the children of a path;
    the parts after it are handed on to the next selector."""

    def __init__(self, child_parts: tuple[str, ...]) -> None:
        self.successor: _Selector = (
            _make_selector(child_parts) if child_parts else _TerminatingSelector(())
        )
        self.dironly = bool(child_parts)

    async def select_from(self, parent: Path) -> AsyncIterator[Path]:
        if not await parent.is_dir():
            return
        async for path in self._select_from(parent):
            yield path

    def _select_from(self, parent: Path) -> AsyncIterator[Path]:
        raise NotImplementedError


class _TerminatingSelector(_Selector):
    def __init__(self, child_parts: tuple[str, ...]) -> None:
        del child_parts  # the end of the pattern: nothing follows

    async def _select_from(self, parent: Path) -> AsyncIterator[Path]:
        yield parent


class _PreciseSelector(_Selector):
    def __init__(self, name: str, child_parts: tuple[str, ...]) -> None:
        self.name = name
        super().__init__(child_parts)

    async def _select_from(self, parent: Path) -> AsyncIterator[Path]:
        try:
            path = parent / self.name
            if await (path.is_dir() if self.dironly else path.exists()):
                async for found in self.successor._select_from(path):
                    yield found
        except PermissionError:
            return


class _WildcardSelector(_Selector):
    def __init__(self, pattern: str, child_parts: tuple[str, ...]) -> None:
        self.match = re.compile(fnmatch.translate(pattern)).fullmatch
        super().__init__(child_parts)

    async def _select_from(self, parent: Path) -> AsyncIterator[Path]:
        try:
            for entry in await _read_entries(parent._path):
                if self.dironly and not _is_dir_entry(entry, follow_symlinks=True):
                    continue
                if self.match(entry.name):
                    async for found in self.successor._select_from(parent / entry.name):
                        yield found
        except PermissionError:
            return


class _RecursiveWildcardSelector(_Selector):
    def __init__(self, pattern: str, child_parts: tuple[str, ...]) -> None:
        del pattern  # always "**"
        super().__init__(child_parts)

    async def _iterate_directories(self, parent: Path) -> AsyncIterator[Path]:
        yield parent
        try:
            for entry in await _read_entries(parent._path):
                if _is_dir_entry(entry, follow_symlinks=False):
                    async for path in self._iterate_directories(parent / entry.name):
                        yield path
        except PermissionError:
            return

    async def _select_from(self, parent: Path) -> AsyncIterator[Path]:
        try:
            yielded: set[Path] = set()
            async for start in self._iterate_directories(parent):
                async for found in self.successor._select_from(start):
                    if found not in yielded:
                        yield found
                        yielded.add(found)
        except PermissionError:
            return


def _is_dir_entry(entry: _Entry, *, follow_symlinks: bool) -> bool:
    """entry.is_dir() as pathlib's glob asks it: errors it ignores are False."""
    try:
        return entry.is_dir(follow_symlinks=follow_symlinks)
    except OSError as exc:
        if not _ignored(exc):
            raise
        return False


def _make_selector(pattern_parts: tuple[str, ...]) -> _Selector:
    part, child_parts = pattern_parts[0], pattern_parts[1:]
    if not part:
        return _TerminatingSelector(child_parts)
    if part == "**":
        return _RecursiveWildcardSelector(part, child_parts)
    if "**" in part:
        raise ValueError("Invalid pattern: '**' can only be an entire path component")
    if "*" in part or "?" in part or "[" in part:
        return _WildcardSelector(part, child_parts)
    return _PreciseSelector(part, child_parts)


def _pattern_parts(pattern: str) -> list[str]:
    """The parts of a relative glob pattern, as pathlib splits them (a
    trailing separator adds an empty part: directories only)."""
    parsed = pathlib.PurePosixPath(pattern)
    if parsed.anchor:
        raise NotImplementedError("Non-relative patterns are unsupported")
    parts = list(parsed.parts)
    if pattern and pattern[-1] == "/":
        parts.append("")
    return parts


async def _select(
    start: Path, pattern_parts: tuple[str, ...], audit: str, pattern: str
) -> AsyncIterator[Path]:
    sys.audit(audit, start._path, pattern)
    async for path in _make_selector(pattern_parts).select_from(start):
        yield path


def _symlink_loop(exc: OSError) -> RuntimeError | None:
    if exc.errno == errno.ELOOP:
        return RuntimeError(f"Symlink loop from {exc.filename!r}")
    return None


# --- the path


class Path:
    """pathlib.Path for asyncio: pure parts are plain attributes and methods;
    every method that touches the disk is a coroutine (iterdir, glob and
    rglob async iterators) taking pathlib's arguments and giving its results
    and errors, with paths as quillmoss.Path. write_bytes and write_text also
    take ``atomic`` and ``durable``."""

    __slots__ = ("__weakref__", "_path")

    def __init__(self, *args: _StrPath) -> None:
        self._path = pathlib.Path(*args)

    @classmethod
    def _wrap(cls: type[_Self], path: pathlib.Path) -> _Self:
        new = object.__new__(cls)
        new._path = path
        return new

    # --- the pure parts

    def __fspath__(self) -> str:
        return self._path.__fspath__()

    def __str__(self) -> str:
        return str(self._path)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._path.as_posix()!r})"

    def __bytes__(self) -> bytes:
        return bytes(self._path)

    def __hash__(self) -> int:
        return hash(self._path)

    def __eq__(self, other: object) -> bool:
        return self._path.__eq__(_unwrap(other))

    def __lt__(self, other: object) -> bool:
        return self._path.__lt__(_unwrap(other))  # type: ignore[operator]

    def __le__(self, other: object) -> bool:
        return self._path.__le__(_unwrap(other))  # type: ignore[operator]

    def __gt__(self, other: object) -> bool:
        return self._path.__gt__(_unwrap(other))  # type: ignore[operator]

    def __ge__(self, other: object) -> bool:
        return self._path.__ge__(_unwrap(other))  # type: ignore[operator]

    def __truediv__(self: _Self, other: _StrPath) -> _Self:
        return self._wrap(self._path / other)

    def __rtruediv__(self: _Self, other: _StrPath) -> _Self:
        return self._wrap(other / self._path)

    @property
    def parts(self) -> tuple[str, ...]:
        return self._path.parts

    @property
    def drive(self) -> str:
        return self._path.drive

    @property
    def root(self) -> str:
        return self._path.root

    @property
    def anchor(self) -> str:
        return self._path.anchor

    @property
    def name(self) -> str:
        return self._path.name

    @property
    def suffix(self) -> str:
        return self._path.suffix

    @property
    def suffixes(self) -> list[str]:
        return self._path.suffixes

    @property
    def stem(self) -> str:
        return self._path.stem

    @property
    def parent(self: _Self) -> _Self:
        return self._wrap(self._path.parent)

    @property
    def parents(self: _Self) -> Sequence[_Self]:
        return tuple(self._wrap(parent) for parent in self._path.parents)

    def as_posix(self) -> str:
        return self._path.as_posix()

    def as_uri(self) -> str:
        return self._path.as_uri()

    def is_absolute(self) -> bool:
        return self._path.is_absolute()

    def is_reserved(self) -> bool:
        return self._path.is_reserved()

    def is_relative_to(self, *other: _StrPath) -> bool:
        return self._path.is_relative_to(*other)

    def relative_to(self: _Self, *other: _StrPath) -> _Self:
        return self._wrap(self._path.relative_to(*other))

    def joinpath(self: _Self, *args: _StrPath) -> _Self:
        return self._wrap(self._path.joinpath(*args))

    def match(self, path_pattern: str) -> bool:
        return self._path.match(path_pattern)

    def with_name(self: _Self, name: str) -> _Self:
        return self._wrap(self._path.with_name(name))

    def with_stem(self: _Self, stem: str) -> _Self:
        return self._wrap(self._path.with_stem(stem))

    def with_suffix(self: _Self, suffix: str) -> _Self:
        return self._wrap(self._path.with_suffix(suffix))

    # --- where it is

    @classmethod
    async def cwd(cls: type[_Self]) -> _Self:
        return cls._wrap(pathlib.Path(os.getcwd()))

    @classmethod
    async def home(cls: type[_Self]) -> _Self:
        return await cls("~").expanduser()

    async def absolute(self: _Self) -> _Self:
        if self._path.is_absolute():
            return self
        return self._wrap(pathlib.Path(os.getcwd(), self._path))

    async def expanduser(self: _Self) -> _Self:
        """As pathlib's; a "~user" (or a "~" without $HOME) is looked up in
        the user database off the loop."""
        parts = self._path.parts
        if self._path.anchor or not parts or not parts[0].startswith("~"):
            return self
        if parts[0] == "~" and "HOME" in os.environ:
            # os.path.expanduser's answer for "~", without its call.
            home = os.environ["HOME"].rstrip("/") or "/"
        else:
            home = await _off_loop(os.path.expanduser, parts[0])
        if home.startswith("~"):
            raise RuntimeError("Could not determine home directory.")
        return self._wrap(pathlib.Path(home, *parts[1:]))

    async def resolve(self: _Self, strict: bool = False) -> _Self:
        """As pathlib's: the absolute path with every link followed,
        RuntimeError on a loop of links."""
        name = os.fspath(self._path)
        try:
            real = await realpath(name, strict=strict)
        except OSError as exc:
            loop = _symlink_loop(exc)
            if loop is not None:
                raise loop from exc
            raise
        resolved = self._wrap(pathlib.Path(real))
        if not strict:
            # realpath leaves a loop unresolved rather than raising: stat
            # tells it apart, as pathlib's does.
            try:
                await resolved.stat()
            except OSError as exc:
                loop = _symlink_loop(exc)
                if loop is not None:
                    raise loop from exc
        return resolved

    # --- what is there

    async def stat(self, *, follow_symlinks: bool = True) -> os.stat_result:
        return await _fs.stat(self._path, follow_symlinks=follow_symlinks)

    async def lstat(self) -> os.stat_result:
        return await _fs.stat(self._path, follow_symlinks=False)

    async def _mode_is(self, check: Callable[[int], bool], *, follow_symlinks: bool = True) -> bool:
        """Whether the file's mode passes ``check``; False where pathlib's
        is_*() answers False (missing, a file in the way, a link loop, a
        path the system cannot take)."""
        try:
            info = await _fs.stat(self._path, follow_symlinks=follow_symlinks)
        except OSError as exc:
            if not _ignored(exc):
                raise
            return False
        except ValueError:
            return False
        return check(info.st_mode)

    async def exists(self) -> bool:
        return await self._mode_is(lambda mode: True)

    async def is_dir(self) -> bool:
        return await self._mode_is(stat.S_ISDIR)

    async def is_file(self) -> bool:
        return await self._mode_is(stat.S_ISREG)

    async def is_symlink(self) -> bool:
        return await self._mode_is(stat.S_ISLNK, follow_symlinks=False)

    async def is_block_device(self) -> bool:
        return await self._mode_is(stat.S_ISBLK)

    async def is_char_device(self) -> bool:
        return await self._mode_is(stat.S_ISCHR)

    async def is_fifo(self) -> bool:
        return await self._mode_is(stat.S_ISFIFO)

    async def is_socket(self) -> bool:
        return await self._mode_is(stat.S_ISSOCK)

    async def is_mount(self) -> bool:
        if not await self.exists() or not await self.is_dir():
            return False
        parent = self._path.parent
        try:
            parent_info = await _fs.stat(parent)
        except OSError:
            return False
        info = await _fs.stat(self._path)
        if info.st_dev != parent_info.st_dev:
            return True
        return info.st_ino == parent_info.st_ino

    async def samefile(self, other_path: _StrPath) -> bool:
        info = await self.stat()
        other = other_path if isinstance(other_path, Path) else Path(other_path)
        return os.path.samestat(info, await other.stat())

    async def owner(self) -> str:
        import pwd

        uid = (await self.stat()).st_uid
        # The user database may be a file or a network service.
        return (await _off_loop(pwd.getpwuid, uid)).pw_name

    async def group(self) -> str:
        import grp

        gid = (await self.stat()).st_gid
        return (await _off_loop(grp.getgrgid, gid)).gr_name

    async def readlink(self: _Self) -> _Self:
        target = cast(str, await _fs.readlink(self._path))
        return self._wrap(pathlib.Path(target))

    # --- directories

    def iterdir(self) -> _DirectoryIterator:
        """The directory's entries as an async iterator of paths, streamed
        (pathlib's lists them all at once); errors come at the first step."""
        return _DirectoryIterator(self)

    def glob(self, pattern: str) -> AsyncIterator[Path]:
        """As pathlib's glob, as an async iterator."""
        if not pattern:
            raise ValueError(f"Unacceptable pattern: {pattern!r}")
        parts = _pattern_parts(pattern)
        return _select(self, tuple(parts), "pathlib.Path.glob", pattern)

    def rglob(self, pattern: str) -> AsyncIterator[Path]:
        """As pathlib's rglob, as an async iterator."""
        parts = _pattern_parts(pattern)
        return _select(self, ("**", *parts), "pathlib.Path.rglob", pattern)

    async def mkdir(self, mode: int = 0o777, parents: bool = False, exist_ok: bool = False) -> None:
        try:
            await _fs.mkdir(self._path, mode)
        except FileNotFoundError:
            if not parents or self._path.parent == self._path:
                raise
            await self.parent.mkdir(parents=True, exist_ok=True)
            await self.mkdir(mode, parents=False, exist_ok=exist_ok)
        except OSError:
            # Not only EEXIST: the system may report EACCES or EROFS first
            # for a directory that is there.
            if not exist_ok or not await self.is_dir():
                raise

    async def rmdir(self) -> None:
        await _fs.rmdir(self._path)

    # --- changes

    async def touch(self, mode: int = 0o666, exist_ok: bool = True) -> None:
        """As pathlib's."""
        if exist_ok:
            try:
                await _fs.utime(self._path, ns=None)
            except OSError:
                pass
            else:
                return
        flags = os.O_CREAT | os.O_WRONLY | os.O_CLOEXEC
        if not exist_ok:
            flags |= os.O_EXCL
        await _fs.close_fd(await _fs.open_fd(self._path, flags, mode))

    async def chmod(self, mode: int, *, follow_symlinks: bool = True) -> None:
        await _fs.chmod(self._path, mode, follow_symlinks=follow_symlinks)

    async def lchmod(self, mode: int) -> None:
        await self.chmod(mode, follow_symlinks=False)

    async def unlink(self, missing_ok: bool = False) -> None:
        try:
            await _fs.unlink(self._path)
        except FileNotFoundError:
            if not missing_ok:
                raise

    async def rename(self, target: _StrPath) -> Path:
        await _fs.rename(self._path, _unwrap_path(target))
        return Path(target)

    async def replace(self, target: _StrPath) -> Path:
        # rename(2) replaces: os.replace and os.rename are the same call here.
        await _fs.rename(self._path, _unwrap_path(target))
        return Path(target)

    async def symlink_to(self, target: _StrPath, target_is_directory: bool = False) -> None:
        await _fs.symlink(_unwrap_path(target), self._path, target_is_directory)

    async def hardlink_to(self, target: _StrPath) -> None:
        await _fs.link(_unwrap_path(target), self._path)

    # --- contents

    def open(
        self,
        mode: str = "r",
        buffering: int = -1,
        encoding: str | None = None,
        errors: str | None = None,
        newline: str | None = None,
    ) -> AsyncFileOpener[Any]:
        """quillmoss.open on this path, with pathlib's default mode "r"."""
        if "b" not in mode:
            encoding = io.text_encoding(encoding)
        return _open(self._path, mode, buffering, encoding, errors, newline)

    async def read_bytes(self) -> bytes:
        return await _fs.read_file(self._path)

    async def read_text(self, encoding: str | None = None, errors: str | None = None) -> str:
        encoding = io.text_encoding(encoding)
        _check_text_argument_types(encoding, errors, None)
        data = await _fs.read_file(self._path)
        # The built-in's text layer over the bytes read: its decoding, its
        # universal newlines, its errors.
        with io.TextIOWrapper(io.BytesIO(data), encoding=encoding, errors=errors) as text:
            return text.read()

    async def write_bytes(self, data: Any, *, atomic: bool = False, durable: bool = False) -> int:
        """As pathlib's; ``atomic``: the file is replaced whole (a reader or
        a crash sees the old or the new content, never a mix); ``durable``:
        on disk when this returns."""
        view = memoryview(data)  # a TypeError before anything is touched
        flat = view.cast("B") if view.c_contiguous else memoryview(view.tobytes())
        # write_file takes any buffer; its annotation says bytes.
        await _fs.write_file(self._path, cast(bytes, flat), atomic=atomic, durable=durable)
        return view.nbytes

    async def write_text(
        self,
        data: str,
        encoding: str | None = None,
        errors: str | None = None,
        newline: str | None = None,
        *,
        atomic: bool = False,
        durable: bool = False,
    ) -> int:
        """As pathlib's, with write_bytes' ``atomic`` and ``durable``."""
        if not isinstance(data, str):
            raise TypeError(f"data must be str, not {type(data).__name__}")
        encoding = io.text_encoding(encoding)
        _check_text_argument_types(encoding, errors, newline)
        try:
            encoded = _encode_text(data, encoding, errors, newline)
        except (LookupError, ValueError, TypeError):
            if not atomic:
                # pathlib opens (and so truncates) the file before its text
                # layer refuses the encoding, the newline or the text.
                await _fs.write_file(self._path, b"")
            raise
        await _fs.write_file(self._path, encoded, atomic=atomic, durable=durable)
        return len(data)


def _unwrap(other: object) -> object:
    return other._path if isinstance(other, Path) else other


def _unwrap_path(target: _StrPath) -> _StrPath:
    return target._path if isinstance(target, Path) else target


def _check_text_argument_types(encoding: object, errors: object, newline: object) -> None:
    """The argument types open() refuses before it opens anything."""
    for argument, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
        if value is not None and not isinstance(value, str):
            raise TypeError(
                f"open() argument '{argument}' must be str or None, not {type(value).__name__}"
            )


def _encode_text(data: str, encoding: str, errors: str | None, newline: str | None) -> bytes:
    """``data`` as the built-in's text layer writes it at the start of a
    file: its newline translation, its byte-order mark, its errors."""
    buffer = io.BytesIO()
    text = io.TextIOWrapper(buffer, encoding=encoding, errors=errors, newline=newline)
    text.write(data)
    text.flush()
    text.detach()
    return buffer.getvalue()


async def _off_loop(function: Callable[..., _T], *args: Any) -> _T:
    """A call that may block on something other than a file (the user and
    group databases), on a thread of the loop's executor."""
    return await asyncio.get_running_loop().run_in_executor(None, function, *args)
