"""A stream read settled on the thread that called cleanup(), not on its loop.

A read of an empty pipe parks in the ring. cleanup() on another thread
withdraws it and shuts the ring down, waiting for its requests; meanwhile the
loop queues a second read of the same file (it binds to a fresh record and
ring, and waits behind the first in the file's chain). Data arrives, the
first read ends inside the shutdown, and the cleanup() thread (holding the
interpreter) completes it: its release starts the queued read, whose submit
reaps the new ring inline and settles it there (a stream read must settle at
once). Its future's set_result runs on the cleanup() thread: the loop is not
woken, so the awaiting task sleeps until something else wakes the loop.

Prints "OFF-LOOP <seconds>" when the second future was settled off its loop.
"""

import asyncio
import os
import sys
import threading
import time

import quillmoss

settled_on: list[str] = []


class Watched(asyncio.Future):  # type: ignore[type-arg]
    def set_result(self, value: object) -> None:
        settled_on.append(threading.current_thread().name)
        super().set_result(value)


async def main() -> None:
    r, w = os.pipe()
    f = quillmoss.AsyncFile(r, "rb")
    first = f.read(10)  # parks in the ring: the pipe is empty
    await asyncio.sleep(0.05)
    cleaner = threading.Thread(target=quillmoss.cleanup, name="cleaner")
    cleaner.start()
    await asyncio.sleep(0.05)  # cleanup() is waiting for the ring's requests
    second = f.read(10)  # a fresh record and ring; queued behind `first`
    os.write(w, b"x" * 20)  # `first` ends inside the shutdown's grace
    began = time.monotonic()
    done, _ = await asyncio.wait({second}, timeout=5)
    waited = time.monotonic() - began
    cleaner.join()
    first.exception() if first.done() else None
    verdict = "OFF-LOOP" if "cleaner" in settled_on else "on-loop"
    print(verdict, f"{waited:.2f}s", "settled" if done else "pending", flush=True)
    os.close(w)


def new_loop() -> asyncio.AbstractEventLoop:
    if len(sys.argv) > 1 and sys.argv[1] == "uvloop":
        import uvloop

        class ULoop(uvloop.Loop):
            def create_future(self) -> "asyncio.Future[object]":
                return Watched(loop=self)

        return ULoop()

    class Loop(asyncio.SelectorEventLoop):
        def create_future(self) -> "asyncio.Future[object]":
            return Watched(loop=self)

    return Loop()


loop = new_loop()
loop.run_until_complete(main())
loop.close()
