"""Listings and format facts, against python's tarfile on the same archives."""

from __future__ import annotations

import io
import tarfile
from pathlib import Path

import pytest

import taz
from conftest import SAMPLES, compress_bytes, compress_file, decompress_with_tool, python_tar


def tarfile_listing(source) -> tuple[list[tuple], bool]:
    """(name, size, mtime, owner) of each regular file tarfile reads, with the
    time as the filter reports it (2-second steps), and whether the archive
    holds owner names (else numbers)."""
    if isinstance(source, bytes):
        t = tarfile.open(fileobj=io.BytesIO(source))
    else:
        t = tarfile.open(source)
    with t:
        members = [m for m in t.getmembers() if m.isreg()]
    rows = []
    for m in members:
        mtime = int(m.mtime)
        rows.append((m.name, m.size, mtime - mtime % 2, (m.uname, m.gname), (m.uid, m.gid)))
    return rows


def taz_listing(archive: taz.Archive) -> list[tuple]:
    rows = []
    for m in archive.getmembers():
        assert m.isfile() and m.isreg() and not m.isdir()
        rows.append((m.name, m.size, m.mtime, m))
    return rows


def assert_same_listing(archive: taz.Archive, expected: list[tuple]) -> None:
    got = archive.getmembers()
    assert [m.name for m in got] == [e[0] for e in expected]
    assert [m.index for m in got] == list(range(len(expected)))
    assert [m.size for m in got] == [e[1] for e in expected]
    assert [m.mtime for m in got] == [e[2] for e in expected]
    if archive.format == "Tar":  # an old archive: owners as numbers, or GNU headers' names
        for m, e in zip(got, expected):
            for name, number, want_name, want_number in (
                (m.uname, m.uid, e[3][0], e[4][0]),
                (m.gname, m.gid, e[3][1], e[4][1]),
            ):
                if want_name:
                    assert (name, number) == (want_name, None)
                else:
                    assert (name, number) == ("", want_number)
    else:
        assert [(m.uname, m.gname) for m in got] == [e[3] for e in expected]
        assert all(m.uid is None and m.gid is None for m in got)
    assert archive.getnames() == [e[0] for e in expected]
    assert len(archive) == len(expected)
    assert [m.name for m in archive] == [e[0] for e in expected]


def test_plain_listing_equals_tarfile(plain_archive: Path, tree):
    expected = tarfile_listing(plain_archive)
    names = sorted(n for n in tree[1] if "v7" not in plain_archive.name or len(n) < 98)
    assert sorted(e[0].removeprefix("./") for e in expected) == names
    with taz.open(plain_archive) as archive:
        assert not archive.compressed and archive.is_tar
        assert archive.format in ("Tar", "POSIX Tar")
        assert_same_listing(archive, expected)
        # Each member's bytes are the file's.
        for m in archive.getmembers():
            assert archive.read(m) == tree[1][m.name.removeprefix("./")]


@pytest.mark.parametrize("bits", [16, 12, 10])
def test_compressed_listing_equals_tarfile_on_the_decoded_stream(plain_archive: Path, tmp_path, bits):
    z = compress_file(plain_archive, tmp_path / (plain_archive.name + ".Z"), bits)
    expected = tarfile_listing(decompress_with_tool(z))
    with taz.open(z) as archive:
        assert archive.compressed and archive.is_tar
        assert archive.max_bits == bits and archive.block_mode is True
        assert_same_listing(archive, expected)


def test_sample_tar_z_listing():
    path = SAMPLES / "hello.tar.Z"
    with taz.open(path) as archive:
        assert archive.getnames() == ["hello/README", "hello/docs/lines.txt", "hello/run.sh"]
        assert_same_listing(archive, tarfile_listing(decompress_with_tool(path)))
        run = archive.getmember("hello/run.sh")
        assert (run.uname, run.gname, run.size) == ("alice", "staff", 18)
        assert run.mtime == 1714564800  # 2024-05-01 12:00:00 UTC
        assert archive.read("hello/run.sh") == b"#!/bin/sh\necho hi\n"


def test_info_shows_the_facts_of_taz_info():
    assert taz.open(SAMPLES / "hello.tar.Z").info() == {
        "format": "POSIX Tar", "compressed": True, "max_bits": 16, "block_mode": True,
        "archive": True, "members": 3, "total_size": 9926}
    assert taz.open(SAMPLES / "hello.tar").info() == {
        "format": "POSIX Tar", "compressed": False, "max_bits": None, "block_mode": None,
        "archive": True, "members": 3, "total_size": 9926}


def test_lone_compressed_file(tmp_path):
    data = b"line one\nline two\n" * 5000
    path = tmp_path / "notes.txt.Z"
    path.write_bytes(compress_bytes(data, 13))
    with taz.open(path) as archive:
        assert (archive.format, archive.is_tar, archive.max_bits) == ("UNIX Compress", False, 13)
        (member,) = archive.getmembers()
        # Named after the file; nothing else is known before decoding.
        assert (member.name, member.size, member.mtime) == ("notes.txt", None, None)
        assert (member.uname, member.gname, member.uid, member.gid) == (None, None, None, None)
        assert archive.info()["total_size"] == len(data)
        assert archive.read(0) == data


def test_getmember_takes_the_last_of_two_members_of_one_name(tmp_path):
    path = tmp_path / "twice.tar"
    path.write_bytes(python_tar([("same", b"first"), ("other", b"x"), ("same", b"second")]))
    with taz.open(path) as archive:
        assert archive.getnames() == ["same", "other", "same"]
        member = archive.getmember("same")
        assert member.index == 2
        assert archive.read("same") == b"second"  # as tarfile.extractfile("same") reads
        assert archive.read(0) == b"first"


def test_names_that_are_not_utf8_decode_as_tarfile_decodes_them(tmp_path):
    info = tarfile.TarInfo("x")
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT,
                      encoding="latin-1") as t:
        info = tarfile.TarInfo("caf\xe9.txt")
        t.addfile(info, io.BytesIO(b""))
    path = tmp_path / "latin1.tar"
    path.write_bytes(raw.getvalue())
    with tarfile.open(path) as t:
        expected = t.getnames()
    assert taz.open(path).getnames() == expected
    assert expected == ["caf\udce9.txt"]


def test_path_types(tmp_path):
    path = tmp_path / "a.tar"
    path.write_bytes(python_tar([("a", b"1")]))
    for p in (path, str(path), bytes(path)):
        with taz.open(p) as archive:
            assert archive.getnames() == ["a"]
