"""Errors: which exception, with the message the command line tool prints."""

from __future__ import annotations

import errno
import gzip
import io
import tarfile
import zipfile

import pytest

import taz
from conftest import compress_bytes, contents

MEMBER = 30000
MEMBER_BLOCKS = 512 + 30208  # header and padded data


def five_members() -> tuple[bytes, list[bytes]]:
    """A ustar archive of five 30000-byte members f0..f4, padded to no record
    size: its end-of-archive block follows the last member."""
    datas = [contents(100 + i, MEMBER) for i in range(5)]
    out = bytearray()
    for i, data in enumerate(datas):
        info = tarfile.TarInfo(f"f{i}")
        info.size, info.mtime = len(data), 1714564800
        out += info.tobuf(tarfile.USTAR_FORMAT)
        out += data + b"\0" * (-len(data) % 512)
    out += b"\0" * 1024
    return bytes(out), datas


def test_error_classes():
    for cls in (taz.LoadError, taz.FileError, taz.NotArchiveError, taz.DamagedError,
                taz.TruncatedError, taz.TooManyMembersError, taz.MemberIndexError,
                taz.MemberNotFoundError):
        assert issubclass(cls, taz.Error) and cls.__module__ == "taz"
    assert issubclass(taz.FileError, OSError)
    assert issubclass(taz.MemberNotFoundError, KeyError)
    assert issubclass(taz.MemberIndexError, IndexError)


def test_missing_file_is_file_not_found(tmp_path):
    path = tmp_path / "nothing.tar.Z"
    with pytest.raises(FileNotFoundError) as e:
        taz.open(path)
    assert e.value.errno == errno.ENOENT and e.value.filename == str(path)


GZIP = gzip.compress(b"hello")


def zip_bytes() -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("a.txt", "hello")
    return out.getvalue()


# (what, bytes, exception, message after "PATH: ")
OPEN_FAILURES = [
    ("text", b"hello, world\n", taz.NotArchiveError, "not a tar archive"),
    ("empty", b"", taz.NotArchiveError, "not a tar archive: the file is empty"),
    ("gzip", GZIP, taz.NotArchiveError,
     "not a tar archive: the file is gzip-compressed; decompress it first"),
    ("zip", zip_bytes(), taz.NotArchiveError,
     "not a tar archive: the file is a zip archive, which taz does not read"),
    ("bad width", b"\x1f\x9d\x08abcdef", taz.NotArchiveError,
     "damaged compressed data or unsupported compress header"),
    ("cut compress header", b"\x1f\x9d", taz.NotArchiveError, "truncated compress header"),
]


@pytest.mark.parametrize("what,data,cls,message", OPEN_FAILURES, ids=[c[0] for c in OPEN_FAILURES])
def test_open_refuses(tmp_path, what, data, cls, message):
    path = tmp_path / "file"
    path.write_bytes(data)
    with pytest.raises(cls) as e:
        taz.open(path)
    assert str(e.value) == f"{path}: {message}"


def test_directory_is_a_file_error(tmp_path):
    with pytest.raises(taz.FileError) as e:
        taz.open(tmp_path)
    assert str(e.value) == f"{tmp_path}: Is a directory"
    assert isinstance(e.value, OSError)


def listing_failures():
    tar, _ = five_members()
    z = compress_bytes(tar)
    bad_checksum = bytearray(tar)
    bad_checksum[2 * MEMBER_BLOCKS + 148] ^= 1
    bad_codes = bytearray(z)
    bad_codes[len(z) // 2:len(z) // 2 + 64] = b"\xff" * 64
    # (what, bytes, exception, message or None when only the count is fixed,
    #  members listed, members readable)
    return [
        ("compressed file cut inside a member", z[:len(z) * 2 // 5], taz.TruncatedError, None, None, None),
        ("compressed data cut inside the third member",
         compress_bytes(tar[:2 * MEMBER_BLOCKS + 20000]), taz.TruncatedError,
         "ends inside an entry (2 members listed; it is cut short)", 2, 2),
        # A plain member's data is passed over by seeking: the cut member is
        # listed, and reading it fails.
        ("plain, cut inside the third member", tar[:2 * MEMBER_BLOCKS + 20000], taz.TruncatedError,
         "ends inside a member's data (3 members listed; it is cut short)", 3, 2),
        ("plain, cut inside the third header", tar[:2 * MEMBER_BLOCKS + 100], taz.TruncatedError,
         "ends inside a block (2 members listed; it is cut short)", 2, 2),
        ("plain, bad checksum", bytes(bad_checksum), taz.DamagedError,
         "damaged archive: a block that is not a valid tar header ends the listing (2 members listed)",
         2, 2),
        ("compressed, undecodable codes", bytes(bad_codes), taz.DamagedError, None, None, None),
    ]


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "compressed"])
def test_no_end_block_lists_every_member(tmp_path, compressed):
    # Data that ends right after a whole member, without the end-of-archive
    # block, is complete, as tarfile reads it.
    tar, datas = five_members()
    data = tar[:5 * MEMBER_BLOCKS]
    path = tmp_path / "archive"
    path.write_bytes(compress_bytes(data) if compressed else data)
    archive = taz.open(path)
    members = archive.getmembers()
    assert [m.name for m in members] == [f"f{i}" for i in range(5)]
    assert archive.read(members[4]) == datas[4]


@pytest.mark.parametrize("case", listing_failures(), ids=lambda c: c[0])
def test_listing_failure_says_which_after_the_members_before(tmp_path, case):
    what, data, cls, message, listed, readable = case
    _, datas = five_members()
    path = tmp_path / "archive"
    path.write_bytes(data)
    archive = taz.open(path)
    with pytest.raises(cls) as e:
        archive.getmembers()
    members = e.value.members
    if message is not None:
        assert str(e.value) == f"{path}: {message}"
        assert len(members) == listed
    else:
        assert f"({len(members)} member" in str(e.value)
        assert len(members) < 5
        readable = len(members) - (1 if cls is taz.TruncatedError and len(members) == 3 else 0)
    assert [m.name for m in members] == [f"f{i}" for i in range(len(members))]
    for m in members[:readable]:
        assert archive.read(m) == datas[m.index]
    for m in members[readable:]:
        with pytest.raises(taz.DamagedError) as read_error:
            archive.read(m)
        assert str(read_error.value) == f"{path}: member {m.index} is damaged or truncated"
    # The same failure again.
    with pytest.raises(cls):
        archive.getmembers()


def test_member_lookups(tmp_path):
    tar, _ = five_members()
    path = tmp_path / "a.tar"
    path.write_bytes(tar)
    archive = taz.open(path)
    with pytest.raises(taz.MemberNotFoundError) as e:
        archive.getmember("f9")
    assert str(e.value) == f"{path}: no member named 'f9'"
    with pytest.raises(KeyError):
        archive.read("nope")
    with pytest.raises(taz.MemberIndexError) as e:
        archive.read(5)
    assert str(e.value) == f"{path}: member 5 out of range (5 members)"
    with pytest.raises(IndexError):
        archive.read(-1)
    with pytest.raises(TypeError):
        archive.read(1.0)


def test_a_closed_archive(tmp_path):
    tar, datas = five_members()
    path = tmp_path / "a.tar"
    path.write_bytes(tar)
    archive = taz.open(path)
    names = archive.getnames()
    with archive:
        pass
    assert archive.closed
    # The listing read before stays; reading needs the file.
    assert archive.getnames() == names
    with pytest.raises(ValueError, match="closed archive"):
        archive.read(0)
    with pytest.raises(ValueError, match="closed archive"):
        archive.info()
    archive.close()  # a second close does nothing


def test_a_closed_archive_before_its_listing(tmp_path):
    tar, _ = five_members()
    path = tmp_path / "a.tar"
    path.write_bytes(tar)
    archive = taz.open(path)
    archive.close()
    with pytest.raises(ValueError, match="closed archive"):
        archive.getmembers()


def test_more_members_than_the_filter_numbers(tmp_path):
    """The first 65535 are listed and readable; the error says why the
    listing stops there."""
    out = bytearray()
    for i in range(65537):
        info = tarfile.TarInfo(f"f{i}")
        data = b"the last one listed" if i == 65534 else b""
        info.size = len(data)
        out += info.tobuf(tarfile.USTAR_FORMAT) + data + b"\0" * (-len(data) % 512)
    path = tmp_path / "many.tar"
    path.write_bytes(bytes(out) + b"\0" * 1024)
    archive = taz.open(path)
    with pytest.raises(taz.TooManyMembersError) as e:
        archive.getmembers()
    members = e.value.members
    assert len(members) == 65535 and members[-1].name == "f65534"
    assert archive.read(members[-1]) == b"the last one listed"


def test_info_of_a_damaged_archive_names_the_failure_after_what_was_found(tmp_path):
    tar, _ = five_members()
    bad = bytearray(tar)
    bad[3 * MEMBER_BLOCKS + 148] ^= 1
    path = tmp_path / "a.tar"
    path.write_bytes(bytes(bad))
    assert taz.open(path).info() == {
        "format": "POSIX Tar", "compressed": False, "max_bits": None, "block_mode": None,
        "archive": True, "members": 3, "total_size": 3 * MEMBER,
        "error": f"{path}: damaged archive: a block that is not a valid tar header ends the "
                 "listing (3 members listed)"}
    # A lone compressed file with undecodable codes: the bytes decoded before.
    data = contents(5, 100_000)
    z = bytearray(compress_bytes(data))
    z[len(z) // 2:len(z) // 2 + 64] = b"\xff" * 64
    path = tmp_path / "bad.Z"
    path.write_bytes(bytes(z))
    info = taz.open(path).info()
    assert info["members"] == 1 and 0 < info["total_size"] < len(data)
    assert info["error"].startswith(f"{path}: ")
