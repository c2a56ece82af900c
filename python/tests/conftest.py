"""Fixtures of the taz package's tests: trees of files, archives of them made
by GNU tar, bsdtar and python's tarfile at test time, and their .Z forms made
by compress."""

from __future__ import annotations

import io
import os
import random
import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest

SAMPLES = Path(__file__).resolve().parents[2] / "samples"

# Times from 1980 on (the filter's times start there), odd and even seconds.
TIMES = [1714564800, 1700000001, 315532800, 946684799, 2000000000]


def need(tool: str) -> str:
    path = shutil.which(tool)
    if path is None:
        pytest.skip(f"{tool} is not installed (scripts/test installs it)")
    return path


def contents(seed: int, size: int) -> bytes:
    """Bytes that compress somewhat and differ from member to member."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghij \n") for _ in range(rng.randint(1, 12))) for _ in range(64)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words)
    return bytes(out[:size])


# name -> size: the block edges, empty files, a member of several blocks,
# a deep path, spaces, a name that is not ASCII, a name of 100 bytes.
TREE = {
    "top.txt": 1,
    "empty": 0,
    "a/b/c/block.bin": 512,
    "a/b/c/block-1.bin": 511,
    "a/b/c/block+1.bin": 513,
    "a/large.dat": 150_000,
    "with space/file name.txt": 4000,
    "données/é.txt": 77,
    "n/" + "x" * 98: 10,
}


def make_tree(root: Path) -> dict[str, bytes]:
    """Writes TREE below root (with an empty directory and a symbolic link,
    which no listing shows) and returns name -> bytes."""
    files = {}
    for i, (name, size) in enumerate(sorted(TREE.items())):
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        data = contents(i, size)
        path.write_bytes(data)
        t = TIMES[i % len(TIMES)]
        os.utime(path, ns=(t * 10**9, t * 10**9))
        files[name] = data
    (root / "an empty dir").mkdir()
    os.symlink("top.txt", root / "link")
    return files


@pytest.fixture(scope="session")
def tree(tmp_path_factory) -> tuple[Path, dict[str, bytes]]:
    root = tmp_path_factory.mktemp("tree") / "t"
    root.mkdir()
    return root, make_tree(root)


def _gnu_tar(fmt):
    def make(root: Path, out: Path) -> None:
        # An old archive holds names of up to 99 bytes: the longest is left out.
        owner = ["--owner=0", "--group=0", "--numeric-owner", "--exclude=./n"] if fmt == "v7" else [
            "--owner=alice:1000", "--group=staff:50"]
        subprocess.run([need("tar"), f"--format={fmt}", "--sort=name", *owner, "-C", str(root),
                        "-cf", str(out), "."], check=True)
    return make


def _bsdtar(fmt):
    def make(root: Path, out: Path) -> None:
        args = [need("bsdtar"), "--uname", "bob", "--gname", "users", "-C", str(root), "-cf", str(out)]
        if fmt:
            args[1:1] = ["--format", fmt]
        subprocess.run(args + sorted(os.listdir(root)), check=True)
    return make


def _python(fmt):
    def make(root: Path, out: Path) -> None:
        def owner(info: tarfile.TarInfo) -> tarfile.TarInfo:
            info.uname, info.gname, info.uid, info.gid = "carol", "wheel", 1234, 99
            return info

        with tarfile.open(out, "w", format=fmt) as t:
            for name in sorted(os.listdir(root)):
                t.add(root / name, arcname=name, filter=owner)
    return make


# (id, maker): every tool and format the listing is compared on.
MAKERS = [
    ("gnutar-gnu", _gnu_tar("gnu")),
    ("gnutar-ustar", _gnu_tar("ustar")),
    ("gnutar-pax", _gnu_tar("posix")),
    ("gnutar-v7", _gnu_tar("v7")),
    ("bsdtar", _bsdtar(None)),
    ("bsdtar-ustar", _bsdtar("ustar")),
    ("bsdtar-pax", _bsdtar("pax")),
    ("python-gnu", _python(tarfile.GNU_FORMAT)),
    ("python-ustar", _python(tarfile.USTAR_FORMAT)),
    ("python-pax", _python(tarfile.PAX_FORMAT)),
]


@pytest.fixture(scope="session", params=[m[0] for m in MAKERS])
def plain_archive(request, tree, tmp_path_factory) -> Path:
    root, _ = tree
    out = tmp_path_factory.mktemp("archives") / f"{request.param}.tar"
    dict(MAKERS)[request.param](root, out)
    return out


def compress_file(path: Path, out: Path, bits: int = 16) -> Path:
    with open(out, "wb") as f:
        subprocess.run([need("compress"), f"-b{bits}", "-c", str(path)], stdout=f, check=True)
    return out


def compress_bytes(data: bytes, bits: int = 16) -> bytes:
    return subprocess.run([need("compress"), f"-b{bits}", "-c"], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def decompress_with_tool(path: Path) -> bytes:
    return subprocess.run([need("compress"), "-dc", str(path)], stdout=subprocess.PIPE,
                          check=True).stdout


def python_tar(members: list[tuple[str, bytes]], fmt=tarfile.USTAR_FORMAT, mtime=1714564800) -> bytes:
    """A tar archive of these members, made in memory by tarfile."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size, info.mtime, info.uname, info.gname = len(data), mtime, "u", "g"
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()
