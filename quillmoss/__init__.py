"""File I/O for asyncio that never blocks the event loop.

Every :class:`AsyncFile` operation returns an asyncio future at once; the
transfer runs as an io_uring request on the loop's ring, or, where the kernel
refuses io_uring, as one blocking call on a native worker pool.
"""

import atexit

from quillmoss import _quillmoss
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

# Native threads must be stopped while the interpreter is still whole.
atexit.register(_quillmoss.cleanup)
