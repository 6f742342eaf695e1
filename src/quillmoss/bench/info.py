"""`python -m quillmoss info`: the backend this process got, the kernel, a
direct io_uring setup attempt, and the configuration."""

import ctypes
import errno
import os
import platform
import sys
from typing import TYPE_CHECKING

import quillmoss
from quillmoss.bench.shapes import InfoReport, Machine

if TYPE_CHECKING:
    from rich.console import Console

# io_uring_setup has the same number on x86_64 and aarch64 (and every
# architecture that uses the generic table).
IO_URING_SETUP = 425
IO_URING_PARAMS_SIZE = 120


def io_uring_setup_works() -> tuple[bool, str]:
    """Asks the kernel for a one-entry ring, independently of the module's own
    probe. Returns (works, detail)."""
    if sys.platform != "linux":
        return False, "not Linux"
    try:
        libc = ctypes.CDLL(None, use_errno=True)
    except OSError as exc:
        return False, f"no libc: {exc}"
    libc.syscall.restype = ctypes.c_long
    params = ctypes.create_string_buffer(IO_URING_PARAMS_SIZE)
    fd = libc.syscall(ctypes.c_long(IO_URING_SETUP), ctypes.c_long(1), params)
    if fd >= 0:
        os.close(fd)
        return True, "io_uring_setup succeeded"
    err = ctypes.get_errno()
    return False, f"io_uring_setup failed: {errno.errorcode.get(err, err)} ({os.strerror(err)})"


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def machine_report() -> Machine:
    """The facts a benchmark result needs beside it."""
    load = os.getloadavg() if hasattr(os, "getloadavg") else None
    return {
        "nproc": os.cpu_count(),
        "cpu": cpu_model(),
        "kernel": platform.release(),
        "python": platform.python_version(),
        "loadavg": list(load) if load else None,
    }


def info_report() -> InfoReport:
    works, detail = io_uring_setup_works()
    return {
        "backend": quillmoss.get_backend_info(),
        "machine": machine_report(),
        "io_uring_setup": {"works": works, "detail": detail},
        "config": quillmoss.get_config(),
    }


def print_info(report: InfoReport, console: "Console") -> None:
    from rich.table import Table

    backend = report["backend"]
    machine = report["machine"]
    console.print(
        f"[bold]quillmoss[/bold] backend: {backend['backend']} - {backend.get('description', '')}"
    )
    console.print(
        f"  truly asynchronous: {backend.get('is_truly_async')}, "
        f"platform: {backend.get('platform')}"
    )
    console.print(f"kernel release: {machine['kernel']}")
    setup = report["io_uring_setup"]
    console.print(f"io_uring setup: {'works' if setup['works'] else 'refused'} ({setup['detail']})")
    console.print(f"machine: {machine['nproc']} CPUs, {machine['cpu']}, Python {machine['python']}")
    table = Table(title="configuration", title_justify="left")
    table.add_column("key")
    table.add_column("value", justify="right")
    for key, value in report["config"].items():
        table.add_row(key, str(value))
    console.print(table)
