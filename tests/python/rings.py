"""The io_uring instances of this process, seen from outside the library:
their completion counters in /proc/self/fdinfo."""

import os

# An io_uring instance: its descriptor and its inode (each ring has its own).
Ring = tuple[int, int]


def ring_completions() -> dict[Ring, int]:
    """Each io_uring instance's completion-queue tail (uvloop's libuv has
    rings of its own)."""
    tails: dict[Ring, int] = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") != "anon_inode:[io_uring]":
                continue
            with open(f"/proc/self/fdinfo/{name}") as info:
                fields = dict(line.split(":", 1) for line in info if ":" in line)
            tails[(int(name), int(fields["ino"]))] = int(fields["CqTail"])
        except (OSError, KeyError):
            continue  # closed meanwhile
    return tails
