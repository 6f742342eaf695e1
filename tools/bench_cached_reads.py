"""Micro-benchmark: awaited 4 KiB random reads from a warm file, one after
another and 64 at a time, against blocking os.pread in the same process.

    .venv/bin/python tools/bench_cached_reads.py [--ops N] [--uvloop]
"""

import argparse
import asyncio
import os
import random
import tempfile
import time

import quillmoss

SIZE = 64 * 1024 * 1024
BLOCK = 4096


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--ops", type=int, default=500_000)
    parser.add_argument("--uvloop", action="store_true")
    args = parser.parse_args()
    ops: int = args.ops
    if args.uvloop:
        import uvloop

        uvloop.install()

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "data")
        with open(path, "wb") as out:
            out.write(os.urandom(SIZE))
        offsets = [random.randrange(SIZE // BLOCK) * BLOCK for _ in range(ops)]

        fd = os.open(path, os.O_RDONLY)
        start = time.perf_counter()
        for offset in offsets:
            os.pread(fd, BLOCK, offset)
        blocking = ops / (time.perf_counter() - start)
        os.close(fd)

        async def sequential() -> float:
            f = quillmoss.AsyncFile(path)
            start = time.perf_counter()
            for offset in offsets:
                await f.read_at(offset, BLOCK)
            return ops / (time.perf_counter() - start)

        async def in_flight(width: int = 64) -> float:
            f = quillmoss.AsyncFile(path)
            work = iter(offsets)

            async def worker() -> None:
                for offset in work:
                    await f.read_at(offset, BLOCK)

            start = time.perf_counter()
            await asyncio.gather(*(worker() for _ in range(width)))
            return ops / (time.perf_counter() - start)

        one = asyncio.run(sequential())
        many = asyncio.run(in_flight())
    backend = quillmoss.get_backend_info()["backend"]
    print(f"backend {backend}: blocking pread {blocking:,.0f} ops/s")
    print(f"  awaited one at a time {one:,.0f} ops/s ({one / blocking:.2f}x)")
    print(f"  64 in flight          {many:,.0f} ops/s ({many / blocking:.2f}x)")


if __name__ == "__main__":
    main()
