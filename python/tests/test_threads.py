"""Many threads at once, and the GIL released while the filter works."""

from __future__ import annotations

import faulthandler
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import taz
from conftest import compress_bytes, contents, python_tar


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    """(path, {name: bytes}) of eight archives, plain and compressed."""
    out = []
    for i in range(8):
        members = {f"m{i}-{j}": contents(1000 * i + j, 20000 + 3000 * j) for j in range(6)}
        tar = python_tar(list(members.items()))
        path = tmp_path_factory.mktemp("threads") / (f"a{i}.tar" + (".Z" if i % 2 else ""))
        path.write_bytes(compress_bytes(tar) if i % 2 else tar)
        out.append((path, members))
    return out


def read_whole(path, names):
    with taz.open(path) as archive:
        assert archive.getnames() == names
        return {m.name: archive.read(m) for m in archive.getmembers()}


def test_archives_read_on_many_threads(archives):
    with ThreadPoolExecutor(8) as pool:
        jobs = [pool.submit(read_whole, path, list(members)) for _ in range(4) for path, members in archives]
        results = [j.result() for j in jobs]
    for result, (_, members) in zip(results, archives * 4):
        assert result == members


def test_one_archive_shared_by_threads(archives):
    path, members = archives[1]
    archive = taz.open(path)
    names = list(members)

    def work(k):
        name = names[k % len(names)]
        if k % 3 == 0:
            assert archive.getnames() == names
        return name, archive.read(name)

    with ThreadPoolExecutor(8) as pool:
        for name, data in pool.map(work, range(64)):
            assert data == members[name]


@pytest.mark.parametrize("how", ["listing", "member file", "zopen"])
def test_the_gil_is_released_while_the_filter_reads(tmp_path, how):
    """The archive comes through a FIFO that a Python thread writes: were the
    GIL held while the host waits for the pipe, the writer could never run."""
    data = contents(7, 300_000)
    tar = python_tar([("big", data)])
    z = compress_bytes(tar)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def writer():
        with open(fifo, "wb") as f:
            for i in range(0, len(z), 4096):
                f.write(z[i:i + 4096])

    faulthandler.dump_traceback_later(120, exit=True)  # a hang fails the run
    try:
        thread = threading.Thread(target=writer)
        thread.start()
        if how == "listing":
            archive = taz.open(fifo)
            assert archive.getnames() == ["big"]
            assert archive.read(0) == data
        elif how == "member file":
            assert taz.open(fifo).extractfile(0).read() == data
        else:
            assert taz.zopen(fifo).read() == tar
        thread.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
