"""A read left pending for good after one failed doorbell ring.

A loop that cannot watch descriptors (add_reader refuses) is rung through
call_soon_threadsafe. When that call fails once (the loop is neither closed
nor gone: here it raises once; a KeyboardInterrupt in the middle of it is
another way), LoopRecord::deliver clears `rung_` and leaves the arrival
queued with no drain scheduled. Nothing rings again until another operation
of the same loop finishes, so the read's future never settles.

Prints "PENDING" when the read did not settle within 3 s.
"""

import asyncio
import os
from typing import Any

import quillmoss


class Loop(asyncio.SelectorEventLoop):
    fail_next = False

    def add_reader(self, *args: Any) -> None:  # type: ignore[override]
        raise NotImplementedError

    def call_soon_threadsafe(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        if Loop.fail_next:
            Loop.fail_next = False
            raise RuntimeError("transient")
        return super().call_soon_threadsafe(*args, **kwargs)


async def main() -> None:
    r, w = os.pipe()
    f = quillmoss.AsyncFile(r, "rb", owns_fd=True)
    read = f.read(5)  # waits for the pipe, off the loop
    await asyncio.sleep(0.05)
    Loop.fail_next = True  # the ring for this read's arrival fails once
    os.write(w, b"12345")
    try:
        print("settled", await asyncio.wait_for(read, 3))
    except asyncio.TimeoutError:
        print("PENDING: the read never settled")
    os.close(w)


loop = Loop()
loop.run_until_complete(main())
loop.close()
