"""The os.path module's questions to the file system as coroutine functions,
with os.path's results: the is*/exists family answers False where os.path
does (a failed stat, an invalid path) and the get* family raises os' errors.
"""

from __future__ import annotations

import os
import stat as _stat
from typing import Any, overload

from quillmoss import _fs
from quillmoss._fs import Path, PathOrFd
from quillmoss.os._checks import reject_nul

__all__ = [
    "abspath",
    "exists",
    "getatime",
    "getctime",
    "getmtime",
    "getsize",
    "isdir",
    "isfile",
    "islink",
    "ismount",
    "lexists",
    "realpath",
    "samefile",
    "sameopenfile",
]


async def _stat_or_none(path: PathOrFd, follow_symlinks: bool = True) -> os.stat_result | None:
    """The stat result, or None where os.path treats the path as absent."""
    try:
        return await _fs.stat(path, follow_symlinks=follow_symlinks)
    except (OSError, ValueError):
        return None


async def exists(path: PathOrFd) -> bool:
    """os.path.exists."""
    return await _stat_or_none(path) is not None


async def lexists(path: Path) -> bool:
    """os.path.lexists."""
    return await _stat_or_none(path, follow_symlinks=False) is not None


async def isfile(path: PathOrFd) -> bool:
    """os.path.isfile."""
    st = await _stat_or_none(path)
    return st is not None and _stat.S_ISREG(st.st_mode)


async def isdir(path: PathOrFd) -> bool:
    """os.path.isdir."""
    st = await _stat_or_none(path)
    return st is not None and _stat.S_ISDIR(st.st_mode)


async def islink(path: Path) -> bool:
    """os.path.islink."""
    try:
        st = await _fs.stat(path, follow_symlinks=False)
    except (OSError, ValueError, AttributeError):
        return False
    return _stat.S_ISLNK(st.st_mode)


async def ismount(path: Path) -> bool:
    """os.path.ismount: a path whose parent is on another device or is the
    same inode (the root)."""
    own = await _stat_or_none(path, follow_symlinks=False)
    if own is None or _stat.S_ISLNK(own.st_mode):
        return False
    fspath: Any = os.fspath(path)
    parent = os.path.join(fspath, b".." if isinstance(fspath, bytes) else "..")
    up = await _stat_or_none(await realpath(parent), follow_symlinks=False)
    if up is None:
        return False
    return own.st_dev != up.st_dev or own.st_ino == up.st_ino


async def getsize(path: PathOrFd) -> int:
    """os.path.getsize."""
    return (await _fs.stat(path)).st_size


async def getmtime(path: PathOrFd) -> float:
    """os.path.getmtime."""
    return (await _fs.stat(path)).st_mtime


async def getatime(path: PathOrFd) -> float:
    """os.path.getatime."""
    return (await _fs.stat(path)).st_atime


async def getctime(path: PathOrFd) -> float:
    """os.path.getctime."""
    return (await _fs.stat(path)).st_ctime


async def samefile(f1: PathOrFd, f2: PathOrFd) -> bool:
    """os.path.samefile."""
    return os.path.samestat(await _fs.stat(f1), await _fs.stat(f2))


async def sameopenfile(fp1: int, fp2: int) -> bool:
    """os.path.sameopenfile."""
    return os.path.samestat(await _fs.stat(fp1), await _fs.stat(fp2))


@overload
async def abspath(path: str | os.PathLike[str]) -> str: ...
@overload
async def abspath(path: bytes | os.PathLike[bytes]) -> bytes: ...
async def abspath(path: Path) -> str | bytes:
    """os.path.abspath."""
    # Path arithmetic and the kernel's cached working directory: no disk.
    return os.path.abspath(path)  # noqa: ASYNC240


@overload
async def realpath(filename: str | os.PathLike[str], *, strict: bool = False) -> str: ...
@overload
async def realpath(filename: bytes | os.PathLike[bytes], *, strict: bool = False) -> bytes: ...
async def realpath(filename: Path, *, strict: bool = False) -> str | bytes:
    """os.path.realpath."""
    fspath: Any = os.fspath(filename)
    resolved, _ = await _join_real_path(fspath[:0], fspath, strict, {})
    absolute: str | bytes = os.path.abspath(resolved)  # noqa: ASYNC240 - see abspath
    return absolute


async def _join_real_path(
    path: Any, rest: Any, strict: bool, seen: dict[Any, Any]
) -> tuple[Any, bool]:
    """``path`` joined with ``rest``, normalised, its links resolved one
    component at a time as os.path.realpath does; False when a loop stopped
    the resolution (the rest then appended unresolved)."""
    sep: Any = b"/" if isinstance(path, bytes) else "/"
    curdir: Any = b"." if isinstance(path, bytes) else "."
    pardir: Any = b".." if isinstance(path, bytes) else ".."
    if os.path.isabs(rest):
        rest = rest[1:]
        path = sep
    while rest:
        name, _, rest = rest.partition(sep)
        if not name or name == curdir:
            continue
        if name == pardir:
            if path:
                path, name = os.path.split(path)
                if name == pardir:
                    path = os.path.join(path, pardir, pardir)
            else:
                path = pardir
            continue
        candidate = os.path.join(path, name)
        reject_nul(candidate, "lstat")
        try:
            st = await _fs.stat(candidate, follow_symlinks=False)
        except OSError:
            if strict:
                raise
            is_link = False
        else:
            is_link = _stat.S_ISLNK(st.st_mode)
        if not is_link:
            path = candidate
            continue
        if candidate in seen:
            known = seen[candidate]
            if known is not None:
                path = known
                continue
            # Seen but not yet resolved: a loop of links.
            if strict:
                await _fs.stat(candidate)  # raises ELOOP with the path
            return os.path.join(candidate, rest), False
        seen[candidate] = None
        target = await _fs.readlink(candidate)
        path, ok = await _join_real_path(path, target, strict, seen)
        if not ok:
            return os.path.join(path, rest), False
        seen[candidate] = path
    return path, True
