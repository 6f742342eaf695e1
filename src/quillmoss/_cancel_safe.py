"""Descriptor calls that a cancellation cannot cut in half.

A cancelled await does not stop a call already running off the loop: an
open may still succeed, a directory read may still be using its descriptor,
and a close still queued may never run. Through these wrappers such a call
ends before the cancellation goes on, so the layers above never close a
descriptor that a running call still uses (its number could meanwhile be
reused), never lose a close, and leave nothing open once a cancelled call
has returned.
"""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable
from typing import TypeVar

from quillmoss import _fs
from quillmoss._fs import Path

T = TypeVar("T")


async def settled(task: asyncio.Future[T]) -> T | None:
    """The result of ``task`` once it has ended, None if it failed; waits
    through cancellations (the calls waited for end promptly)."""
    while not task.done():
        try:
            await asyncio.wait({task})
        except asyncio.CancelledError:
            continue
    if task.cancelled() or task.exception() is not None:
        return None
    return task.result()


async def run_to_end(call: Awaitable[T]) -> T:
    """Awaits ``call``; if cancelled meanwhile, raises only once the call
    has ended, so that its descriptors may then be closed."""
    task = asyncio.ensure_future(call)
    try:
        return await asyncio.shield(task)
    except asyncio.CancelledError:
        await settled(task)
        raise


async def open_descriptor(
    path: Path, flags: int, mode: int = 0o777, *, dir_fd: int | None = None
) -> int:
    """_fs.open_fd; if cancelled meanwhile, a descriptor the open still
    produces is closed before the cancellation goes on (rather than some time
    after it), so that a cancelled call leaves nothing open once it returns:
    a folder it worked in can at once be removed or unmounted."""
    task = asyncio.ensure_future(_fs.open_fd(path, flags, mode, dir_fd=dir_fd))
    try:
        return await asyncio.shield(task)
    except asyncio.CancelledError:
        fd = await settled(task)
        if fd is not None:
            await run_to_end(_fs.close_fd(fd))
        raise
