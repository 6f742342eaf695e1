"""The native layout is what docs/ARCHITECTURE.md says it is: the folder
diagram names every folder and every core module that exists, and includes
only point the way the page says dependencies go."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
NATIVE = ROOT / "src" / "native"
ARCHITECTURE = ROOT / "docs" / "ARCHITECTURE.md"

# Which folders each folder may include from (besides itself).
ALLOWED = {
    "config": set(),
    "workers": set(),
    "core": {"config", "workers"},
    "uring": {"config", "workers", "core"},
    "pool": {"config", "workers", "core"},
    "paths": {"config", "workers", "core", "uring"},
    "binding": {"config", "workers", "core", "uring", "pool", "paths"},
}
INCLUDE = re.compile(r'^#include "([a-z_]+)/[a-z_]+\.h"', re.M)


def folder_diagram() -> str:
    page = ARCHITECTURE.read_text(encoding="utf-8")
    section = page.split("\n## Folders\n", 1)[1].split("\n## ", 1)[0]
    return section.split("```text\n", 1)[1].split("```", 1)[0]


def native_folders_in_diagram(diagram: str) -> set[str]:
    lines = diagram.splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip() == "native/")
    indent = len(lines[start + 1]) - len(lines[start + 1].lstrip())
    folders = set()
    for line in lines[start + 1 :]:
        if line.strip() and len(line) - len(line.lstrip()) < indent:
            break
        match = re.match(rf"^ {{{indent}}}([a-z_]+)/", line)
        if match:
            folders.add(match.group(1))
    return folders


def test_the_diagram_names_every_native_folder() -> None:
    on_disk = {p.name for p in NATIVE.iterdir() if p.is_dir()}
    assert native_folders_in_diagram(folder_diagram()) == on_disk
    assert set(ALLOWED) == on_disk, "a new folder needs its place in the dependency order"


def core_entry(diagram: str) -> str:
    """The diagram's lines about core/, up to the next folder."""
    lines = diagram.splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip().startswith("core/"))
    indent = len(lines[start]) - len(lines[start].lstrip())
    end = next(
        (i for i in range(start + 1, len(lines)) if re.match(rf"^ {{{indent}}}[a-z_]+/", lines[i])),
        len(lines),
    )
    return "\n".join(lines[start:end])


def test_the_diagram_names_every_core_module() -> None:
    named = set(re.findall(r"\(([a-z_]+)\)", core_entry(folder_diagram())))
    on_disk = {p.stem for p in (NATIVE / "core").iterdir() if p.suffix in {".h", ".cpp"}}
    assert named == on_disk


@pytest.mark.parametrize("folder", sorted(ALLOWED))
def test_includes_point_one_way(folder: str) -> None:
    wrong = {
        f"{source.relative_to(NATIVE)} includes {target}/"
        for source in sorted((NATIVE / folder).iterdir())
        if source.suffix in {".h", ".cpp"}
        for target in INCLUDE.findall(source.read_text(encoding="utf-8"))
        if target != folder and target not in ALLOWED[folder]
    }
    assert not wrong
