"""The native module's committed stub (src/quillmoss/_quillmoss.pyi) is what
nanobind's stubgen makes of the built module with the pattern file: a binding
changed without its stub, or a stub edited by hand, fails here with the diff
and the command that brings the stub up to date. The installed package
carries that same stub (the build ships the committed file and writes none of
its own)."""

import difflib
import pathlib
import shlex
import subprocess
import sys

import quillmoss

ROOT = pathlib.Path(__file__).resolve().parents[2]
COMMITTED = pathlib.Path("src/quillmoss/_quillmoss.pyi")
PATTERNS = pathlib.Path("src/native/binding/stub_patterns.txt")
MODULE = "quillmoss._quillmoss"


def stubgen_command(output: pathlib.Path) -> list[str]:
    """Paths relative to the repository root, where the command runs."""
    return [
        sys.executable,
        "-m",
        "nanobind.stubgen",
        "-q",
        "-m",
        MODULE,
        "-p",
        str(PATTERNS),
        "-o",
        str(output),
    ]


def generate_stub(output: pathlib.Path) -> str:
    result = subprocess.run(
        stubgen_command(output), cwd=ROOT, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, f"stubgen failed on {MODULE}:\n{result.stdout}{result.stderr}"
    return output.read_text(encoding="utf-8")


def mismatch_report(committed: str, generated: str) -> str:
    diff = "".join(
        difflib.unified_diff(
            committed.splitlines(keepends=True),
            generated.splitlines(keepends=True),
            fromfile=f"{COMMITTED} (committed)",
            tofile=f"{COMMITTED} (generated from the built module)",
        )
    )
    refresh = shlex.join(stubgen_command(COMMITTED))
    return (
        f"The committed stub is not what stubgen makes of the built module:\n{diff}\n"
        "If the bindings changed on purpose, rebuild (bash tools/setup.sh) and refresh the "
        f"stub from the repository root, then commit it:\n    {refresh}"
    )


def test_committed_stub_is_what_stubgen_makes_of_the_module(tmp_path: pathlib.Path) -> None:
    generated = generate_stub(tmp_path / "_quillmoss.pyi")
    committed = (ROOT / COMMITTED).read_text(encoding="utf-8")
    assert generated == committed, mismatch_report(committed, generated)


def test_installed_package_carries_the_committed_stub() -> None:
    installed = pathlib.Path(quillmoss.__file__).parent / "_quillmoss.pyi"
    assert installed.is_file(), f"the installed package has no stub at {installed}"
    committed = (ROOT / COMMITTED).read_text(encoding="utf-8")
    assert installed.read_text(encoding="utf-8") == committed, (
        f"{installed} is not the committed {COMMITTED}: reinstall (bash tools/setup.sh)"
    )
