"""extract and extractall: the tree tar -x restores, and nothing outside the
directory."""

from __future__ import annotations

import io
import os
import subprocess
import tarfile
from pathlib import Path

import pytest

import taz
from conftest import compress_file, contents, need, python_tar


def tree_of(root: Path) -> dict[str, tuple]:
    """relative path -> (kind, bytes or link target, mtime) of everything below root."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            rel = str(path.relative_to(root))
            st = path.lstat()
            if path.is_symlink():
                out[rel] = ("link", os.readlink(path))
            elif path.is_dir():
                out[rel] = ("dir",)
            else:
                out[rel] = ("file", path.read_bytes(), int(st.st_mtime))
    return out


def tar_extract(archive: Path, out: Path) -> dict[str, tuple]:
    out.mkdir()
    subprocess.run([need("tar"), "-xf", str(archive), "-C", str(out)], check=True)
    return tree_of(out)


def test_extractall_restores_what_tar_restores(plain_archive: Path, tmp_path):
    expected = tar_extract(plain_archive, tmp_path / "tar")
    with taz.open(plain_archive) as archive:
        archive.extractall(tmp_path / "taz")
    assert tree_of(tmp_path / "taz") == expected
    assert any(v[0] == "link" for v in expected.values())  # links and directories too


def test_extractall_of_a_tar_z(plain_archive: Path, tmp_path):
    z = compress_file(plain_archive, tmp_path / "a.tar.Z")
    expected = tar_extract(plain_archive, tmp_path / "tar")
    taz.open(z).extractall(str(tmp_path / "new" / "dir"))  # made when missing
    assert tree_of(tmp_path / "new" / "dir") == expected


def test_extractall_of_chosen_members(tmp_path):
    members = [("a/one.txt", b"1"), ("a/two.bin", b"22"), ("b/three.bin", b"333"), ("c.txt", b"4")]
    path = tmp_path / "a.tar"
    path.write_bytes(python_tar(members))
    archive = taz.open(path)
    chosen = [m for m in archive.getmembers() if m.name.endswith(".bin")]
    archive.extractall(tmp_path / "out", members=chosen)
    assert tree_of(tmp_path / "out") == {
        "a": ("dir",), "b": ("dir",),
        "a/two.bin": ("file", b"22", 1714564800), "b/three.bin": ("file", b"333", 1714564800)}
    archive.extractall(tmp_path / "by-name", members=["c.txt", 0])
    assert sorted(tree_of(tmp_path / "by-name")) == ["a", "a/one.txt", "c.txt"]
    archive.extractall(tmp_path / "none", members=[])
    assert not (tmp_path / "none").exists()


def test_extract_one_member_by_its_exact_name(tmp_path):
    """Names are matched as they are, not as shell patterns."""
    members = [("a[1]*?.txt", b"the one"), ("a1x.txt", b"not this"), ("a1xy.txt", b"nor this"),
               ("back\\slash", b"and this")]
    path = tmp_path / "a.tar"
    path.write_bytes(python_tar(members))
    archive = taz.open(path)
    archive.extract("a[1]*?.txt", tmp_path / "out")
    assert tree_of(tmp_path / "out") == {"a[1]*?.txt": ("file", b"the one", 1714564800)}
    archive.extract(archive.getmember("back\\slash"), str(tmp_path / "out"))
    assert (tmp_path / "out" / "back\\slash").read_bytes() == b"and this"


def test_extract_defaults_to_the_current_directory(tmp_path, monkeypatch):
    path = tmp_path / "a.tar"
    path.write_bytes(python_tar([("here.txt", b"x")]))
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")
    taz.open(path).extract("here.txt")
    assert (tmp_path / "cwd" / "here.txt").read_bytes() == b"x"


def test_nothing_is_written_outside_the_directory(tmp_path):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, data in (("../evil", b"out"), ("/abs/evil", b"out"), ("ok/fine", b"in"),
                           ("sub/../../evil2", b"out")):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
        link = tarfile.TarInfo("up")
        link.type, link.linkname = tarfile.SYMTYPE, ".."
        t.addfile(link)
        through = tarfile.TarInfo("up/evil3")
        through.size = 3
        t.addfile(through, io.BytesIO(b"out"))
    path = tmp_path / "evil.tar"
    path.write_bytes(raw.getvalue())
    out = tmp_path / "d" / "out"
    out.mkdir(parents=True)
    with pytest.raises(taz.ExtractError) as e:
        taz.open(path).extractall(out)
    assert len(e.value.problems) == 4 and e.value.unmatched == []
    assert all(line.startswith(f"{path}: ") for line in e.value.problems)
    assert str(e.value) == "\n".join(e.value.problems)
    assert (out / "ok" / "fine").read_bytes() == b"in"
    assert sorted(p.name for p in (tmp_path / "d").iterdir()) == ["out"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d", "evil.tar"]


def test_a_damaged_archive_writes_the_entries_before_then_fails(tmp_path):
    datas = [contents(i, 3000) for i in range(4)]
    tar = bytearray(python_tar([(f"f{i}", d) for i, d in enumerate(datas)]))
    tar[2 * (512 + 3072) + 148] ^= 1  # the third header's checksum
    path = tmp_path / "bad.tar"
    path.write_bytes(bytes(tar))
    with pytest.raises(taz.DamagedError):
        taz.open(path).extractall(tmp_path / "out")
    assert (tmp_path / "out" / "f0").read_bytes() == datas[0]
    assert (tmp_path / "out" / "f1").read_bytes() == datas[1]
    assert not (tmp_path / "out" / "f3").exists()


def test_restoring_needs_an_archive_opened_by_name(tmp_path):
    archive = taz.open(io.BytesIO(python_tar([("a", b"1")])))
    with pytest.raises(io.UnsupportedOperation):
        archive.extractall(tmp_path)
    path = tmp_path / "a.tar"
    path.write_bytes(python_tar([("a", b"1")]))
    archive = taz.open(path)
    archive.close()
    with pytest.raises(ValueError, match="closed archive"):
        archive.extractall(tmp_path / "out")
