"""``aiofiles.os`` as quillmoss.os. One name differs in shape: aiofiles'
``scandir`` is awaited for os.scandir's plain iterator, quillmoss's is
iterated with ``async for``; the shim lists it when awaited, so that the
errors of a missing directory come at the await as with aiofiles."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

from aiofiles import ospath as path
from quillmoss import os as _quillmoss_os
from quillmoss.os import (
    access,
    getcwd,
    link,
    listdir,
    makedirs,
    mkdir,
    readlink,
    remove,
    removedirs,
    rename,
    renames,
    replace,
    rmdir,
    sendfile,
    stat,
    statvfs,
    symlink,
    unlink,
)

__all__ = [
    "access",
    "getcwd",
    "link",
    "listdir",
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
    "unlink",
]


async def scandir(directory: Any = None) -> Iterator[Any]:
    target = "." if directory is None else directory
    entries = [entry async for entry in _quillmoss_os.scandir(target)]
    return iter(entries)
