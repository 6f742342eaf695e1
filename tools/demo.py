"""A short tour: which backend this machine gets, the configuration, and one
file written and read back without blocking the event loop."""

import asyncio
import os
import pprint
import tempfile

import quillmoss


async def round_trip(path: str) -> bytes:
    f = await quillmoss.open_async(path, "w+b")
    await f.write(b"hello from quillmoss\n")
    data = await f.read_at(0, 64)
    await f.close()
    return data


def main() -> None:
    print("backend:")
    pprint.pprint(quillmoss.get_backend_info(), sort_dicts=False)
    print("configuration:")
    pprint.pprint(quillmoss.get_config(), sort_dicts=False)
    with tempfile.TemporaryDirectory() as folder:
        data = asyncio.run(round_trip(os.path.join(folder, "demo.txt")))
    print("read back:", data)


if __name__ == "__main__":
    main()
