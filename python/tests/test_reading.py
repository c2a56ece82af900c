"""Members as file objects (extractfile), lone .Z files (zopen) and data in
memory (decompress)."""

from __future__ import annotations

import io
import random
import tarfile
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import taz
from conftest import SAMPLES, compress_bytes, compress_file, contents, decompress_with_tool, python_tar

TEXT = "".join(f"line {i}: {'é' * (i % 7)}{'word ' * (i % 13)}\n" for i in range(20000))
TEXT_BYTES = TEXT.encode("utf-8")
BINARY = contents(3, 700_000)


@pytest.fixture(scope="module")
def archive_pair(tmp_path_factory):
    """A plain and a compressed archive of the same members."""
    members = {"text.txt": TEXT_BYTES, "binary.bin": BINARY, "empty": b"", "one": b"1"}
    tar = python_tar(list(members.items()))
    d = tmp_path_factory.mktemp("reading")
    (d / "a.tar").write_bytes(tar)
    (d / "a.tar.Z").write_bytes(compress_bytes(tar))
    return d / "a.tar", d / "a.tar.Z", members, tar


@pytest.fixture(params=["plain", "compressed"])
def archive_path(request, archive_pair):
    return archive_pair[0] if request.param == "plain" else archive_pair[1]


def read_in_pieces(f, size):
    out = bytearray()
    while True:
        piece = f.read(size)
        if not piece:
            return bytes(out)
        assert len(piece) <= size
        out += piece


# --- extractfile -------------------------------------------------------------


def test_extractfile_is_a_buffered_reader_of_the_members_bytes(archive_path, archive_pair):
    members = archive_pair[2]
    with taz.open(archive_path) as archive:
        for m in archive.getmembers():
            with archive.extractfile(m) as f:
                assert isinstance(f, io.BufferedReader)
                assert f.readable() and f.seekable() and not f.writable()
                assert f.name == m.name
                assert f.read() == members[m.name]
                assert f.read() == b"" and f.tell() == m.size
        # By name and by index too.
        assert archive.extractfile("one").read() == b"1"
        assert archive.extractfile(1).read() == BINARY


@pytest.mark.parametrize("size", [1, 7, 4095, 65536, 65537, 1 << 20])
def test_read_patterns(archive_path, size):
    with taz.open(archive_path) as archive:
        f = archive.extractfile("binary.bin")
        if size == 1:  # a byte at a time is slow in Python: the first 20000
            got = b"".join(f.read(1) for _ in range(20000))
            assert got == BINARY[:20000]
        else:
            assert read_in_pieces(f, size) == BINARY


def test_readinto(archive_path):
    with taz.open(archive_path) as archive:
        f = archive.extractfile("binary.bin")
        buffer = bytearray(100_003)
        out = bytearray()
        while n := f.readinto(buffer):
            out += buffer[:n]
        assert out == BINARY
        # The raw stream fills a memoryview slice in place.
        g = archive.extractfile("binary.bin")
        raw = g.raw
        view = memoryview(bytearray(10))
        assert raw.readinto(view[2:8]) == 6 and bytes(view[2:8]) == BINARY[:6]
        with pytest.raises(TypeError):
            raw.readinto(bytes(10))  # not writable


def test_seeks(archive_path):
    data = BINARY
    rng = random.Random(5)
    with taz.open(archive_path) as archive:
        f = archive.extractfile("binary.bin")
        positions = [0, 10, 5, 300_000, 299_999, 100, len(data) - 1, len(data), len(data) + 10, 0]
        positions += [rng.randrange(len(data)) for _ in range(30)]
        for position in positions:
            assert f.seek(position) == position and f.tell() == position
            assert f.read(1000) == data[position:position + 1000]
        assert f.seek(-10, io.SEEK_END) == len(data) - 10 and f.read() == data[-10:]
        f.seek(100)
        assert f.seek(50, io.SEEK_CUR) == 150 and f.read(5) == data[150:155]
        assert f.seek(-55, io.SEEK_CUR) == 100 and f.read(3) == data[100:103]
        f.seek(len(data) + 5)
        assert f.read() == b"" and f.read(10) == b""
        with pytest.raises(ValueError):
            f.seek(-1)
        with pytest.raises(ValueError):
            f.raw.seek(0, 3)


def test_lines(archive_path):
    lines = TEXT_BYTES.splitlines(keepends=True)
    with taz.open(archive_path) as archive:
        assert list(archive.extractfile("text.txt")) == lines
        f = archive.extractfile("text.txt")
        assert f.readline() == lines[0] and f.readline() == lines[1]
        assert f.readlines() == lines[2:]
        text = io.TextIOWrapper(archive.extractfile("text.txt"), encoding="utf-8")
        assert text.read() == TEXT


def test_member_file_used_after_its_archive_was_closed(archive_path):
    archive = taz.open(archive_path)
    f = archive.extractfile("text.txt")
    g = archive.extractfile("binary.bin")
    head = f.read(10)
    archive.close()
    del archive
    assert head + f.read() == TEXT_BYTES
    f.seek(3)
    assert f.read(4) == TEXT_BYTES[3:7]
    assert g.read() == BINARY
    f.close()
    with pytest.raises(ValueError):
        f.read()


def test_readers_interleaved(archive_path):
    with taz.open(archive_path) as archive:
        a, b = archive.extractfile("binary.bin"), archive.extractfile("binary.bin")
        c = archive.extractfile("text.txt")
        out = {id(f): bytearray() for f in (a, b, c)}
        for i in range(200):
            for f, size in ((a, 7001), (b, 13001), (c, 999)):
                out[id(f)] += f.read(size)
        out[id(a)] += a.read()
        out[id(b)] += b.read()
        out[id(c)] += c.read()
        assert out[id(a)] == BINARY and out[id(b)] == BINARY and out[id(c)] == TEXT_BYTES


def test_tarfile_code_works_by_changing_its_open(archive_pair):
    """The same few lines over tarfile (on the plain archive) and taz (on
    the .tar.Z)."""
    def words(opener, path):
        counts = {}
        with opener(path) as archive:
            for member in archive.getmembers():
                if member.isfile() and member.name.endswith(".txt"):
                    with archive.extractfile(member) as f:
                        for line in f:
                            counts[member.name] = counts.get(member.name, 0) + len(line.split())
        return counts

    plain, compressed, _, _ = archive_pair
    assert words(taz.open, compressed) == words(tarfile.open, plain) != {}


# --- zopen and decompress ----------------------------------------------------


@pytest.fixture(scope="module")
def lone_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("lone")
    out = {}
    for name, data, bits in (("text.b16", TEXT_BYTES, 16), ("binary.b12", BINARY, 12),
                             ("empty", b"", 16), ("small.b9", b"abcabcabcabc" * 5, 9)):
        (d / name).write_bytes(data)
        out[name] = (compress_file(d / name, d / (name + ".Z"), bits), data)
    return out


def test_zopen_bytes_equal_compress_dc(lone_files):
    for path, data in lone_files.values():
        expected = decompress_with_tool(path)
        assert expected == data
        with taz.zopen(path) as f:
            assert isinstance(f, io.BufferedReader)
            assert f.read() == expected
        with taz.zopen(str(path), "r") as f:
            assert read_in_pieces(f, 10007) == expected


def test_zopen_of_a_tar_z_gives_the_decoded_tar(archive_pair):
    _, compressed, _, tar = archive_pair
    with taz.zopen(compressed) as f:
        assert f.read() == tar == decompress_with_tool(compressed)
    with taz.zopen(SAMPLES / "hello.tar.Z") as f:
        with tarfile.open(fileobj=f) as t:  # tarfile reads it through the file object
            assert t.getnames() == ["hello", "hello/README", "hello/docs", "hello/docs/lines.txt",
                                    "hello/run.sh"]
            assert t.extractfile("hello/run.sh").read() == b"#!/bin/sh\necho hi\n"


def test_zopen_seeks(lone_files):
    path, data = lone_files["binary.b12"]
    rng = random.Random(9)
    with taz.zopen(path) as f:
        for position in [0, 1000, 10, 500_000, 499_000, len(data), len(data) + 3] + [
                rng.randrange(len(data)) for _ in range(20)]:
            assert f.seek(position) == position
            assert f.read(777) == data[position:position + 777]
    with taz.zopen(path) as f:
        # The decoded size is known only once a read has reached the end.
        with pytest.raises(io.UnsupportedOperation):
            f.seek(-5, io.SEEK_END)
        f.read()
        assert f.seek(-5, io.SEEK_END) == len(data) - 5 and f.read() == data[-5:]


def test_zopen_text_mode(lone_files):
    path, _ = lone_files["text.b16"]
    with taz.zopen(path, "rt", encoding="utf-8") as f:
        assert isinstance(f, io.TextIOWrapper)
        assert list(f) == TEXT.splitlines(keepends=True)
    with taz.zopen(path, "rt", encoding="ascii", errors="replace", newline="") as f:
        assert f.readline() == "line 0: \n"
        assert "\ufffd" in f.readline()


def test_zopen_of_a_file_object(lone_files):
    path, data = lone_files["text.b16"]
    with open(path, "rb") as raw, taz.zopen(raw) as f:
        assert f.read() == data


def test_zopen_refusals(tmp_path, archive_pair):
    plain = archive_pair[0]
    with pytest.raises(taz.NotArchiveError) as e:
        taz.zopen(plain)
    assert str(e.value) == f"{plain}: not compressed"
    with pytest.raises(FileNotFoundError):
        taz.zopen(tmp_path / "missing.Z")
    for mode in ("wb", "a", "r+", "x"):
        with pytest.raises(ValueError):
            taz.zopen(plain, mode)
    with pytest.raises(ValueError):
        taz.zopen(plain, "rb", encoding="utf-8")


def test_decompress(lone_files, archive_pair):
    for path, data in lone_files.values():
        z = path.read_bytes()
        assert taz.decompress(z) == data
        assert taz.decompress(bytearray(z)) == data
        assert taz.decompress(memoryview(z)) == data
    assert taz.decompress(archive_pair[1].read_bytes()) == archive_pair[3]
    with pytest.raises(taz.NotArchiveError):
        taz.decompress(b"plain text")
    with pytest.raises(taz.NotArchiveError):
        taz.decompress(b"")


# --- cut and damaged data ------------------------------------------------------


def read_until_error(f, size=65536):
    """(bytes read, exception) of reading f to the end or to its failure."""
    out = bytearray()
    try:
        while piece := f.read(size):
            out += piece
    except taz.Error as e:
        return bytes(out), e
    return bytes(out), None


def test_a_cut_plain_member_gives_its_true_bytes_then_fails(tmp_path):
    data = contents(11, 200_000)
    tar = python_tar([("first", b"x" * 1000), ("cut", data)])
    path = tmp_path / "cut.tar"
    path.write_bytes(tar[:1536 + 512 + 150_000])
    archive = taz.open(path)
    with pytest.raises(taz.TruncatedError) as listing:
        archive.getmembers()
    assert [m.name for m in listing.value.members] == ["first", "cut"]
    got, error = read_until_error(archive.extractfile(1))
    assert isinstance(error, (taz.DamagedError, taz.TruncatedError))
    assert str(error).startswith(f"{path}: ")
    assert got == data[:len(got)]
    assert archive.extractfile(0).read() == b"x" * 1000


@pytest.mark.parametrize("cut", [0.5, 0.9, 0.999, -1, -2, -3])
def test_a_cut_z_gives_true_bytes_and_no_more(tmp_path, cut):
    """A compressed stream has no end marker: cut between two codes it reads
    as a shorter stream (as compress -dc reads it), cut inside a code it
    fails. Either way every byte given is the data's."""
    z = compress_bytes(BINARY)
    path = tmp_path / "cut.Z"
    path.write_bytes(z[:int(len(z) * cut)] if cut > 0 else z[:cut])
    for size in (65536, 1 << 20):
        got, error = read_until_error(taz.zopen(path), size)
        assert got == BINARY[:len(got)] and len(got) < len(BINARY)
        if error is not None:
            assert isinstance(error, (taz.DamagedError, taz.TruncatedError)), error
            assert str(error).startswith(f"{path}: ")
        else:
            assert got == decompress_with_tool(path)
    try:
        got = taz.decompress(path.read_bytes())
    except (taz.DamagedError, taz.TruncatedError):
        pass
    else:
        assert got == BINARY[:len(got)] and len(got) < len(BINARY)


def test_damaged_codes_fail_and_never_pass_for_data(tmp_path):
    z = bytearray(compress_bytes(BINARY))
    z[len(z) // 2:len(z) // 2 + 64] = b"\xff" * 64
    path = tmp_path / "bad.Z"
    path.write_bytes(bytes(z))
    got, error = read_until_error(taz.zopen(path))
    assert isinstance(error, taz.DamagedError), error
    assert got == BINARY[:len(got)]
    with pytest.raises(taz.DamagedError):
        taz.decompress(bytes(z))


# --- threads -------------------------------------------------------------------


def test_readers_on_many_threads(archive_pair):
    plain, compressed, members, _ = archive_pair
    shared = taz.open(compressed)

    def work(k):
        name = ["text.txt", "binary.bin"][k % 2]
        if k % 4 == 0:  # the shared archive's own extraction, beside its readers
            return name, shared.read(name)
        archive = shared if k % 3 else taz.open(plain if k % 2 else compressed)
        with archive.extractfile(name) as f:
            f.seek(k * 101 % 5000)
            f.seek(0)
            return name, read_in_pieces(f, 8192 + k)

    with ThreadPoolExecutor(8) as pool:
        for name, data in pool.map(work, range(96)):
            assert data == members[name]


def test_zopen_on_many_threads(lone_files):
    path, data = lone_files["binary.b12"]
    results = []
    lock = threading.Lock()

    def work():
        with taz.zopen(path) as f:
            got = f.read()
        with lock:
            results.append(got == data and taz.decompress(path.read_bytes()) == data)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 8


def test_open_of_a_file_object_reads_it_into_memory(archive_pair):
    plain, compressed, members, tar = archive_pair
    for source in (io.BytesIO(tar), open(compressed, "rb")):
        with source, taz.open(source) as archive:
            assert archive.getnames() == list(members)
            assert archive.extractfile("binary.bin").read() == BINARY
    with pytest.raises(taz.NotArchiveError) as e:
        taz.open(io.BytesIO(b"no archive"))
    assert str(e.value) == "<memory>: not a tar archive"
