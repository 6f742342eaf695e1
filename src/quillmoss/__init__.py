"""File I/O for asyncio that never blocks the event loop.

Every :class:`AsyncFile` operation returns an asyncio future at once; the
transfer runs as an io_uring request on the loop's ring, or, where the kernel
refuses io_uring, as one blocking call on a native worker pool.

:func:`open` (``quillmoss.open``) wraps it the way programs use files: an
async context manager, ``async for`` over lines read ahead in chunks, and
text mode with the built-in open's encoding, errors and newline handling.
"""

from quillmoss._quillmoss import (
    AsyncFile,
    cleanup,
    configure,
    debug_batcher_outstanding,
    drain_buffer_pool,
    drain_handle_pool,
    get_backend_info,
    get_config,
    get_handle_pool_limits,
    open_async,
    reset_config,
    set_handle_pool_limits,
    set_worker_count,
)

# isort: split
# The wrappers, pure Python over AsyncFile. __all__ keeps to the native
# module's names, so that a star import does not shadow the built-in open;
# the "as" form marks these names as exported for type checkers.
from quillmoss._fs import read_bytes as read_bytes
from quillmoss._open import AsyncFileOpener as AsyncFileOpener
from quillmoss._open import open as open
from quillmoss._path import Path as Path
from quillmoss._text import AsyncTextFile as AsyncTextFile
from quillmoss._wrapper import AsyncBinaryFile as AsyncBinaryFile

__all__ = [
    "AsyncFile",
    "cleanup",
    "configure",
    "debug_batcher_outstanding",
    "drain_buffer_pool",
    "drain_handle_pool",
    "get_backend_info",
    "get_config",
    "get_handle_pool_limits",
    "open_async",
    "reset_config",
    "set_handle_pool_limits",
    "set_worker_count",
]
