#!/usr/bin/python3
"""Differential sweep: what taz shows of archives written by real tools, against
what those tools (GNU tar, bsdtar, busybox, python's tarfile, compress) show.

Archives are written at run time in a temporary folder. For every regular
member, the listing (name, size, time, owner and group), the extraction by
index and by name, and `extract --all` are compared with the peers; `taz cat`
is compared with `compress -dc`; cut and damaged copies must never give wrong
bytes with success, crash or hang. The Python package is asked the same on a
few archives when it is built, and the peer corpus is listed too.

The listing's documented rules are part of the expectation: only regular
files are listed, names are cut to 255 bytes, times are UTC in steps of two
seconds held to 1980-01-01 .. 2107-12-31 23:59:58, ids saturate to 32 bits,
POSIX and GNU headers give owner names, old ones ids.

Prints one line per mismatch, each with the archive's recipe, and exits 1
when there is any (2 when a peer is missing).

    sweep.py [--taz build/bin/taz] [--python-dir build/python] [--corpus DIR]
"""

import argparse
import calendar
import concurrent.futures
import hashlib
import io
import json
import os
import random
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TIMEOUT = 20

MISMATCHES = []
LOCK = threading.Lock()


def mismatch(recipe, what):
    line = f"MISMATCH [{recipe}] {what}"
    with LOCK:
        MISMATCHES.append(line)
        print(line, flush=True)


def run(args, timeout=TIMEOUT, stdin=None, cwd=None):
    """(rc, stdout, stderr); rc is None on a timeout, negative on a signal."""
    try:
        p = subprocess.run(args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout, cwd=cwd)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired as e:
        return None, e.stdout or b"", e.stderr or b""


def crashed(rc, err):
    return rc is None or rc < 0 or rc > 2 or b"Sanitizer" in err or b"runtime error" in err


def rc_text(rc):
    return "timeout" if rc is None else f"rc {rc}"


def short(b, n=60):
    return repr(b[:n]) + ("..." if len(b) > n else "")


# ---------------------------------------------------------------- the source tree

def utc(*fields):
    return calendar.timegm(fields + (0,) * (6 - len(fields)))


def data_of(size, seed):
    r = random.Random(seed)
    return bytes(r.getrandbits(8) for _ in range(size))


LONG_DIR = "d" * 60 + "/" + "e" * 60          # a path of more than 100 bytes
VERY_LONG = "a" * 100 + "/" + "b" * 100 + "/" + "c" * 80   # more than 255 bytes
NAME_100 = "n" * 100                           # exactly fills the name field

# name, size, mtime
FILES = [
    ("empty", 0, utc(2020, 2, 29, 13, 14, 15)),
    ("f511", 511, utc(1975, 6, 1, 12, 0, 1)),
    ("f512", 512, utc(2101, 6, 1, 12, 0, 1)),
    ("f513", 513, utc(2100, 3, 1, 0, 0, 0)),
    ("f2100feb", 100, utc(2100, 2, 28, 23, 59, 59)),
    ("f10k", 10000, utc(2107, 12, 31, 23, 59, 59)),
    ("f2108", 33, utc(2108, 6, 1)),
    ("f1979", 34, utc(1979, 12, 31, 23, 59, 59)),
    ("f1965", 35, -150000000),
    ("odd_second", 36, utc(2001, 2, 3, 4, 5, 7)),
    ("dir2/nested/file", 1000, utc(2010, 1, 1)),
    (LONG_DIR + "/long", 700, utc(2011, 1, 1)),
    (VERY_LONG, 300, utc(2012, 1, 1)),
    ("sub/" + NAME_100, 101, utc(2013, 1, 1)),
    (NAME_100, 102, utc(2013, 1, 2)),
    ("x" * 155 + "/" + "y" * 99, 103, utc(2014, 1, 1)),  # fills prefix and name
    ("spa ce/üñí", 50, utc(2015, 1, 1)),
]


def make_tree(base, sparse=False):
    src = os.path.join(base, "src")
    os.makedirs(src)
    for i, (name, size, mtime) in enumerate(FILES):
        path = os.path.join(src, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data_of(size, i))
        os.utime(path, (mtime, mtime))
    os.chmod(os.path.join(src, "f511"), 0o751)
    os.chmod(os.path.join(src, "f513"), 0o600)
    os.makedirs(os.path.join(src, "emptydir"))
    os.symlink("f511", os.path.join(src, "link"))
    os.link(os.path.join(src, "f513"), os.path.join(src, "hard"))
    os.mkfifo(os.path.join(src, "fifo"))
    if sparse:
        path = os.path.join(src, "sparse")
        with open(path, "wb") as f:
            f.write(b"head")
            f.seek(300000)
            f.write(b"middle")
            f.seek(1 << 20)
            f.write(b"tail")
        with open(os.path.join(src, "allhole"), "wb") as f:
            f.truncate(70000)
        os.utime(path, (utc(2016, 1, 1),) * 2)
    # directory times last, since writing files inside changed them
    for d, _, _ in os.walk(src):
        os.utime(d, (utc(2017, 1, 1),) * 2)
    return src


# ---------------------------------------------------------------- hand-made headers

def octal(value, width):
    return (b"%0*o" % (width - 1, value)) + b"\0"


def header(name, size=0, typ=b"0", mtime=0, uid=0, gid=0, uname=b"", gname=b"",
           linkname=b"", magic=b"ustar\x0000", mode=0o644):
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = octal(mode, 8)
    h[108:116] = octal(uid, 8)
    h[116:124] = octal(gid, 8)
    h[124:136] = octal(size, 12)
    h[136:148] = octal(mtime, 12)
    h[148:156] = b" " * 8
    h[156:157] = typ
    h[157:157 + len(linkname)] = linkname
    h[257:265] = magic
    h[265:265 + len(uname)] = uname
    h[297:297 + len(gname)] = gname
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


def padded(data):
    return data + b"\0" * (-len(data) % 512)


def pax_records(fields):
    out = b""
    for key, value in fields:
        body = b" " + key + b"=" + value + b"\n"
        n = len(body) + 1
        while len(str(n)) + len(body) != n:
            n = len(str(n)) + len(body)
        out += str(n).encode() + body
    return out


def hand_made(path):
    """Pax overrides, a hard link with a size field, a contiguous member."""
    parts = []
    d700 = data_of(700, 700)
    recs = pax_records([(b"size", b"700"), (b"mtime", b"2000000001.75"), (b"uid", b"5000000"),
                        (b"gid", b"6000000"), (b"uname", b"paxuser"), (b"gname", b"paxgroup"),
                        (b"path", b"pax/overridden-name")])
    parts.append(header(b"PaxHeaders/x", len(recs), b"x"))
    parts.append(padded(recs))
    parts.append(header(b"hdrname", 0, b"0", mtime=5, uid=1, gid=2, uname=b"hdr", gname=b"hdrg"))
    parts.append(padded(d700))
    parts.append(header(b"before-link", 10, b"0", mtime=1000000000, uname=b"u", gname=b"g"))
    parts.append(padded(data_of(10, 10)))
    parts.append(header(b"hardlink", 512, b"1", mtime=1000000000, linkname=b"before-link"))
    parts.append(header(b"after-link", 20, b"0", mtime=1000000000, uname=b"u", gname=b"g"))
    parts.append(padded(data_of(20, 20)))
    parts.append(header(b"dir-with-size/", 512, b"5", mtime=1000000000))
    parts.append(header(b"contiguous", 600, b"7", mtime=1100000000, uname=b"c", gname=b"cg"))
    parts.append(padded(data_of(600, 600)))
    parts.append(header(b"areg-dir/", 0, b"\0", mtime=1100000000))
    parts.append(header(b"emptyuname", 5, b"0", mtime=1100000000, uid=77, gid=88))
    parts.append(padded(b"12345"))
    # a GNU header with empty names gives the ids
    parts.append(header(b"gnu-ids", 6, b"0", mtime=1100000000, uid=99, gid=98, magic=b"ustar  \0"))
    parts.append(padded(b"123456"))
    parts.append(b"\0" * 1024)
    with open(path, "wb") as f:
        f.write(b"".join(parts))


def pytar(path, src, fmt, extra=False):
    with tarfile.open(path, "w", format=fmt) as t:
        for d, dirs, files in os.walk(src):
            dirs.sort()
            for n in [""] + sorted(dirs + files) if d == src else sorted(dirs + files):
                p = os.path.join(d, n) if n else d
                try:  # a member the format cannot hold is left out, as tar leaves it out
                    t.add(p, arcname=os.path.join("src", os.path.relpath(p, src)), recursive=False)
                except ValueError:
                    pass
        if extra:
            info = tarfile.TarInfo("pax/with-headers")
            data = data_of(1234, 1234)
            info.size = len(data)
            info.mtime = 1500000000
            info.uid, info.gid = 4000000000, 3999999999
            info.uname, info.gname = "пользователь", "группа"
            info.pax_headers = {"comment": "x" * 3000}
            t.addfile(info, io.BytesIO(data))


# ---------------------------------------------------------------- the expectation

EXT_TYPES = b"LKxgXNAVM"


def octal_or_b256(field):
    if field and field[0] in (0x80, 0xFF):
        v = int.from_bytes(field[1:], "big")
        return v if field[0] == 0x80 else v - (1 << (8 * (len(field) - 1)))
    s = field.split(b"\0")[0].strip(b" ")
    return int(s, 8) if s else 0


def member_header_at(blob, offset):
    """Where the header of the member whose extension headers begin at offset lies."""
    pos = offset
    while pos + 512 <= len(blob):
        h = blob[pos:pos + 512]
        if h[156:157] and h[156] in EXT_TYPES:
            pos += 512 + (octal_or_b256(h[124:136]) + 511) // 512 * 512
            continue
        return pos
    return None


def member_header(blob, offset):
    pos = member_header_at(blob, offset)
    return None if pos is None else blob[pos:pos + 512]


def clamp_time(t):
    lo, hi = utc(1980, 1, 1), utc(2107, 12, 31, 23, 59, 58)
    t = int(t // 1)
    t = min(max(t, lo), hi)
    return t - (t % 2)


def iso(t):
    import time
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def expected_members(plain_path):
    """The regular members python's tarfile finds, as the listing should show them."""
    with open(plain_path, "rb") as f:
        blob = f.read()
    out = []
    with tarfile.open(plain_path, "r:") as t:
        for m in t.getmembers():
            if not m.isreg():
                continue
            name = m.name.encode("utf-8", "surrogateescape")
            if m.pax_headers.get("path") is None and m.type != tarfile.GNUTYPE_SPARSE:
                pass
            e = {"name": name[:255], "full_name": name, "size": m.size,
                 "mtime": clamp_time(m.mtime), "data": t.extractfile(m).read()}
            h = member_header(blob, m.offset)
            magic = h[257:265] if h else b""
            uid, gid = min(max(m.uid, 0), 2**32 - 1), min(max(m.gid, 0), 2**32 - 1)
            if magic == b"ustar\x0000" or "uname" in m.pax_headers or (magic[:5] == b"ustar" and m.uname):
                e["owner"] = m.uname or str(uid)
                e["group"] = m.gname or str(gid)
            elif magic[:5] == b"ustar":
                e["owner"] = m.uname if m.uname else uid
                e["group"] = m.gname if m.gname else gid
            else:
                e["owner"], e["group"] = uid, gid
            out.append(e)
    return out


def taz_list(taz, path):
    rc, out, err = run([taz, "list", "--json", path])
    rows = []
    for line in out.decode("utf-8", "replace").splitlines():
        try:
            r = json.loads(line)
        except ValueError:
            continue
        if "name_hex" in r:
            r["name"] = bytes.fromhex(r["name_hex"])
        else:
            r["name"] = r["name"].encode("utf-8", "surrogateescape")
        for key in ("owner", "group"):
            hexkey = key + "_hex"
            if hexkey in r:
                r[key] = bytes.fromhex(r[hexkey]).decode("utf-8", "surrogateescape")
        if "uid" in r and "owner" not in r:
            r["owner"] = r["uid"]
        if "gid" in r and "group" not in r:
            r["group"] = r["gid"]
        rows.append(r)
    return rc, rows, err


def compare_row(recipe, i, row, e):
    if row["name"] != e["name"]:
        mismatch(recipe, f"member {i}: name {short(row['name'])} vs tar {short(e['name'])}")
    if row.get("size") != e["size"]:
        mismatch(recipe, f"member {i} {short(e['name'], 40)}: size {row.get('size')} vs tar {e['size']}")
    if row.get("mtime") != iso(e["mtime"]):
        mismatch(recipe, f"member {i} {short(e['name'], 40)}: mtime {row.get('mtime')} vs "
                 f"tar {iso(e['mtime'])}")
    for key in ("owner", "group"):
        got, want = row.get(key), e[key]
        if got != want and str(got) != str(want):
            mismatch(recipe, f"member {i} {short(e['name'], 40)}: {key} {got!r} vs tar {want!r}")
        elif type(got) != type(want) and not str(want).isdigit():
            mismatch(recipe, f"member {i} {short(e['name'], 40)}: {key} {got!r} shown as "
                     f"{'id' if isinstance(got, int) else 'name'}, tar has {want!r}")


# ---------------------------------------------------------------- the checks

def check_listing_and_members(taz, recipe, path, expect, plain_for_tar=None):
    rc, rows, err = taz_list(taz, path)
    if crashed(rc, err) or rc != 0:
        mismatch(recipe, f"list {rc_text(rc)}: {err.decode(errors='replace').strip()[:200]}")
    if len(rows) != len(expect):
        mismatch(recipe, f"list shows {len(rows)} members, tar {len(expect)}: "
                 f"taz {[short(r['name'], 30) for r in rows][:40]} tar "
                 f"{[short(e['name'], 30) for e in expect][:40]}")
    for i, (row, e) in enumerate(zip(rows, expect)):
        compare_row(recipe, i, row, e)
    names = [e["name"] for e in expect]
    for i, e in enumerate(expect[:len(rows)]):
        rc, out, err = run([taz, "extract", path, str(i)])
        if rc != 0 or out != e["data"]:
            mismatch(recipe, f"extract {i} ({short(e['name'], 40)}): {rc_text(rc)}, {len(out)} bytes "
                     f"vs tar's {len(e['data'])} {err.decode(errors='replace').strip()[:120]}")
        if names.index(e["name"]) == i:
            rc, out, err = run([taz, "extract", path, "--name", e["name"]])
            if rc != 0 or out != e["data"]:
                mismatch(recipe, f"extract --name {short(e['name'], 40)}: {rc_text(rc)}, {len(out)} bytes "
                         f"vs {len(e['data'])}")
            if plain_for_tar and names.count(e["name"]) == 1 and e["name"] == e["full_name"]:
                trc, tout, _ = run(["tar", "-xOf", plain_for_tar, e["name"]])
                if trc == 0 and tout != out:
                    mismatch(recipe, f"extract --name {short(e['name'], 40)}: {len(out)} bytes, "
                             f"tar -xOf gives {len(tout)} other bytes")
    return rows


def tree(root):
    """path -> (kind, content or target, mode, mtime, inode) for what lies below root."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, root).encode("utf-8", "surrogateescape")
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("symlink", os.readlink(p), None, None, None)
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", None, stat.S_IMODE(st.st_mode), None, None)
            elif stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                out[rel] = ("file", digest, stat.S_IMODE(st.st_mode), st.st_mtime_ns // 10**9,
                            (st.st_dev, st.st_ino))
            elif stat.S_ISFIFO(st.st_mode):
                out[rel] = ("fifo", None, stat.S_IMODE(st.st_mode), None, None)
            else:
                out[rel] = ("other", None, None, None, None)
    return out


def check_extract_all(taz, recipe, path, plain, work):
    a, b = os.path.join(work, "by-tar"), os.path.join(work, "by-taz")
    os.makedirs(a)
    os.makedirs(b)
    trc, _, terr = run(["tar", "-xf", plain, "-C", a])
    rc, out, err = run([taz, "extract", path, "--all", "-C", b])
    if crashed(rc, err):
        mismatch(recipe, f"extract --all {rc_text(rc)}")
        return
    ta, tb = tree(a), tree(b)
    cut = {}
    if rc != 0:
        msg = err.decode(errors="replace").strip().replace("\n", " | ")[:300]
        mismatch(recipe, f"extract --all {rc_text(rc)}: {msg}")
    inode_groups_a, inode_groups_b = {}, {}
    for rel, v in ta.items():
        w = tb.get(rel)
        if v[0] == "file":
            if w is None or w[0] != "file":
                mismatch(recipe, f"extract --all: file {short(rel, 50)} missing ({w and w[0]})")
                continue
            if w[1] != v[1]:
                mismatch(recipe, f"extract --all: file {short(rel, 50)} content differs from tar -xf")
            if w[2] != v[2]:
                mismatch(recipe, f"extract --all: file {short(rel, 50)} mode {oct(w[2])} vs tar {oct(v[2])}")
            if w[3] != v[3]:
                mismatch(recipe, f"extract --all: file {short(rel, 50)} mtime {w[3]} vs tar {v[3]}")
            inode_groups_a.setdefault(v[4], []).append(rel)
            inode_groups_b.setdefault(w[4], []).append(rel)
        elif v[0] == "dir":
            if w is None or w[0] != "dir":
                mismatch(recipe, f"extract --all: directory {short(rel, 50)} missing ({w and w[0]})")
        elif v[0] == "symlink":
            if w is None or w[0] != "symlink" or w[1] != v[1]:
                mismatch(recipe, f"extract --all: symlink {short(rel, 50)} -> {v[1]} is "
                         f"{w and (w[0], w[1])}")
        elif v[0] == "fifo":
            if w is None or w[0] != "fifo":
                mismatch(recipe, f"extract --all: fifo {short(rel, 50)} is {w and w[0]}")
    for rel, v in cut.items():
        w = tb.get(rel)
        if w is None or w[1] != v[1]:
            mismatch(recipe, f"extract --all: long name cut to 255 bytes {short(rel, 30)} missing or differs")
    for rel, w in tb.items():
        if rel not in ta and rel not in cut and not any(k.startswith(rel + b"/") for k in cut):
            mismatch(recipe, f"extract --all: {short(rel, 50)} ({w[0]}) written, tar -xf wrote nothing there")
    # hard links: files tar made one inode should be one inode in taz's tree too
    for group in inode_groups_a.values():
        if len(group) > 1:
            inodes = {tb[r][4] for r in group if r in tb}
            if len(inodes) > 1:
                mismatch(recipe, f"extract --all: {[short(r, 30) for r in group]} are hard links in tar's "
                         f"tree, separate files in taz's")


def check_cat(taz, recipe, zpath):
    rc, out, err = run([taz, "cat", zpath])
    crc, cout, _ = run(["compress", "-dc", zpath])
    if rc != 0 or out != cout:
        mismatch(recipe, f"cat {rc_text(rc)}: {len(out)} bytes vs compress -dc {len(cout)}")


def check_damaged(taz, recipe, path, expect, truth_stream, work, is_z):
    with open(path, "rb") as f:
        blob = f.read()
    with tarfile.open(fileobj=io.BytesIO(truth_stream)) as t:
        entries = t.getmembers()
    entry_offsets = {m.offset for m in entries}
    reg_offsets = [m.offset for m in entries if m.isreg()]
    n = len(blob)
    cuts = sorted({c for c in (1, 2, 3, 100, 511, 512, 513, 1024, 1031, n // 5, n // 3, n // 2,
                               2 * n // 3, n - 1025, n - 1024, n - 513, n - 512, n - 1) if 0 < c < n})
    variants = [(f"cut at {c}", blob[:c], "cut") for c in cuts]
    r = random.Random(n)
    for pos in sorted({3, 7, 100, 124, 130, 156, 257} | {r.randrange(n) for _ in range(8)}):
        if pos < n:
            b = bytearray(blob)
            b[pos] ^= 0xFF if pos % 2 else 0x11
            variants.append((f"byte {pos} flipped", bytes(b), "flip"))
    if not is_z:
        for m in entries[1:6]:
            h = member_header_at(blob, m.offset)
            for pos in (h + 1, h + 125, h + 200):
                b = bytearray(blob)
                b[pos] ^= 0x04
                variants.append((f"header byte {pos} flipped ({m.name[:30]})", bytes(b),
                                 ("header", m.offset)))
    for k, (label, data, kind) in enumerate(variants):
        p = os.path.join(work, f"v{k}" + (".tar.Z" if is_z else ".tar"))
        with open(p, "wb") as f:
            f.write(data)
        rec = f"{recipe}, {label}"
        rc, rows, err = taz_list(taz, p)
        if crashed(rc, err):
            mismatch(rec, f"list {rc_text(rc)} {err[-200:]!r}")
            continue
        lone = is_z and rows and "size" not in rows[0]
        if lone:
            # a cut that leaves less than a tar header is a lone compressed file
            erc, out, eerr = run([taz, "extract", p, "0"])
            if crashed(erc, eerr):
                mismatch(rec, f"extract 0 {rc_text(erc)}")
            elif kind == "cut" and not truth_stream.startswith(out):
                mismatch(rec, f"lone file: extract 0 gives {len(out)} bytes, not a prefix of the stream")
            rows = []
        if kind == "cut" and not lone:
            if rc == 0 and len(rows) < len(expect):
                # Data that ends where an entry begins is an archive without its
                # end-of-archive block, complete by design: what lies before is whole.
                if is_z:
                    _, zout, _ = run(["compress", "-dc", p])
                    length = len(zout)
                else:
                    length = len(data)
                before = sum(1 for o in reg_offsets if o < length)
                if length not in entry_offsets or len(rows) != before:
                    mismatch(rec, f"list exits 0 with {len(rows)} of {len(expect)} members, the data "
                             f"({length} bytes) ending inside an entry")
            for i, (row, e) in enumerate(zip(rows, expect)):
                if row["name"] != e["name"] or row.get("size") != e["size"]:
                    mismatch(rec, f"list member {i}: {short(row['name'], 40)} {row.get('size')} vs "
                             f"{short(e['name'], 40)} {e['size']}")
                    break
        if isinstance(kind, tuple):
            # a header whose checksum no longer holds: the members before it, then failure
            bad = kind[1]
            before = [e for e, o in zip(expect, reg_offsets) if o < bad]
            if rc == 0:
                mismatch(rec, f"list exits 0 with {len(rows)} members past a header whose checksum fails")
            if [r["name"] for r in rows[:len(before)]] != [e["name"] for e in before]:
                mismatch(rec, f"list shows {[short(r['name'], 20) for r in rows]} before the bad header, "
                         f"tar {[short(e['name'], 20) for e in before]}")
            continue
        # every listed member: success only with the true bytes; else a true prefix
        for i, row in enumerate(rows[:12]):
            erc, out, eerr = run([taz, "extract", p, str(i)])
            if crashed(erc, eerr):
                mismatch(rec, f"extract {i} {rc_text(erc)} {eerr[-200:]!r}")
                continue
            if kind != "cut" or i >= len(expect):
                continue
            true = expect[i]["data"]
            if erc == 0 and out != true:
                mismatch(rec, f"extract {i} exits 0 with {len(out)} bytes that are not the member's "
                         f"{len(true)}")
            elif erc != 0 and not true.startswith(out):
                mismatch(rec, f"extract {i} fails having written {len(out)} bytes not a prefix")
        if is_z:
            crc, out, cerr = run([taz, "cat", p])
            if crashed(crc, cerr):
                mismatch(rec, f"cat {rc_text(crc)}")
            elif kind == "cut":
                if not truth_stream.startswith(out):
                    mismatch(rec, f"cat writes {len(out)} bytes, not a prefix of the true stream")
                zrc, zout, _ = run(["compress", "-dc", p])
                if crc == 0 and out != zout:
                    mismatch(rec, f"cat exits 0 with {len(out)} bytes, compress -dc gives {len(zout)}")
            else:
                # a changed code decodes to other bytes; both decoders must agree on them
                zrc, zout, _ = run(["compress", "-dc", p])
                if zrc == 0 and crc == 0 and out != zout:
                    mismatch(rec, f"cat gives {len(out)} bytes, compress -dc {len(zout)} other bytes")
                elif zrc == 0 and not zout.startswith(out):
                    mismatch(rec, f"cat fails having written {len(out)} bytes that compress -dc does not give")
        os.unlink(p)


def check_python(recipe, path, expect, python_dir):
    code = r"""
import json, sys, base64
sys.path.insert(0, sys.argv[1])
import taz
out = []
with taz.open(sys.argv[2]) as a:
    for m in a.getmembers():
        out.append({"name": m.name.encode("utf-8", "surrogateescape").hex() if isinstance(m.name, str)
                    else m.name.hex(), "size": m.size, "mtime": m.mtime, "uname": m.uname,
                    "gname": m.gname, "uid": m.uid, "gid": m.gid,
                    "data": base64.b64encode(a.read(m)).decode()})
print(json.dumps(out))
"""
    rc, out, err = run(["/usr/bin/python3", "-c", code, python_dir, path], timeout=60)
    if rc != 0:
        mismatch(recipe + ", python", f"taz.open {rc_text(rc)}: {err.decode(errors='replace')[-300:]}")
        return
    import base64
    got = json.loads(out)
    if len(got) != len(expect):
        mismatch(recipe + ", python", f"{len(got)} members vs tar {len(expect)}")
    for i, (g, e) in enumerate(zip(got, expect)):
        name = bytes.fromhex(g["name"])
        problems = []
        if name != e["name"]:
            problems.append(f"name {short(name, 40)}")
        if g["size"] != e["size"]:
            problems.append(f"size {g['size']} vs {e['size']}")
        if g["mtime"] != e["mtime"]:
            problems.append(f"mtime {g['mtime']} vs {e['mtime']}")
        owner = g["uname"] if g["uname"] else g["uid"]
        group = g["gname"] if g["gname"] else g["gid"]
        if str(owner) != str(e["owner"]) or str(group) != str(e["group"]):
            problems.append(f"owner {owner!r}/{group!r} vs {e['owner']!r}/{e['group']!r}")
        if base64.b64decode(g["data"]) != e["data"]:
            problems.append("data differs")
        if problems:
            mismatch(recipe + ", python", f"member {i} {short(e['name'], 40)}: " + "; ".join(problems))


# ---------------------------------------------------------------- recipes

def build_recipes(base):
    """(recipe, plain tar path) for every writer and format."""
    trees = {}

    def src(sparse=False):
        key = "sparse" if sparse else "plain"
        if key not in trees:
            trees[key] = make_tree(os.path.join(base, "tree-" + key), sparse)
        return os.path.dirname(trees[key])

    out = []
    arch = os.path.join(base, "archives")
    os.makedirs(arch)

    def add(recipe, fname, cmd=None, cwd=None, fn=None):
        path = os.path.join(arch, fname)
        if fn:
            fn(path)
        else:
            run(cmd, cwd=cwd)
        if os.path.exists(path) and os.path.getsize(path) > 0:
            out.append((recipe, path))
        else:
            mismatch(recipe, "peer wrote no archive (recipe skipped)")

    for fmt in ("gnu", "oldgnu", "posix", "ustar", "v7"):
        add(f"tar --format={fmt}", f"gnu-{fmt}.tar",
            ["tar", f"--format={fmt}", "-cf", os.path.join(arch, f"gnu-{fmt}.tar"), "src"], cwd=src())
    for fmt in ("gnu", "posix"):
        add(f"tar --format={fmt} --owner=bigowner:3000000 --group=biggroup:4000000000",
            f"gnu-{fmt}-ids.tar",
            ["tar", f"--format={fmt}", "--owner=bigowner:3000000", "--group=biggroup:4000000000",
             "-cf", os.path.join(arch, f"gnu-{fmt}-ids.tar"), "src"], cwd=src())
    add("tar --format=gnu --numeric-owner --owner=:2097152", "gnu-numeric.tar",
        ["tar", "--format=gnu", "--owner=:2097152", "--group=:0", "--numeric-owner",
         "-cf", os.path.join(arch, "gnu-numeric.tar"), "src"], cwd=src())
    for fmt, extra in (("gnu", []), ("oldgnu", []), ("posix", ["--sparse-version=0.0"]),
                       ("posix", ["--sparse-version=0.1"]), ("posix", ["--sparse-version=1.0"])):
        tag = fmt + "".join(x.split("=")[1] for x in extra)
        add(f"tar --format={fmt} --sparse {' '.join(extra)}", f"gnu-sparse-{tag}.tar",
            ["tar", f"--format={fmt}", "--sparse"] + extra +
            ["-cf", os.path.join(arch, f"gnu-sparse-{tag}.tar"), "src"], cwd=src(True))
    for fmt in ("ustar", "pax", "gnutar", "v7"):
        add(f"bsdtar --format={fmt}", f"bsd-{fmt}.tar",
            ["bsdtar", f"--format={fmt}", "-cf", os.path.join(arch, f"bsd-{fmt}.tar"), "src"], cwd=src())
    add("busybox tar -c", "busybox.tar",
        ["busybox", "tar", "-cf", os.path.join(arch, "busybox.tar"), "src"], cwd=src())
    for name, fmt in (("USTAR_FORMAT", tarfile.USTAR_FORMAT), ("GNU_FORMAT", tarfile.GNU_FORMAT),
                      ("PAX_FORMAT", tarfile.PAX_FORMAT)):
        add(f"python tarfile {name}", f"py-{name}.tar",
            fn=lambda p, f=fmt: pytar(p, os.path.join(src(), "src"), f, extra=(f != tarfile.USTAR_FORMAT)))
    add("hand-made: pax size/mtime/ids/names over header, hard link of size 512, dir of size 512, "
        "contiguous '7', AREGTYPE dir, empty uname, GNU header without names", "hand.tar", fn=hand_made)
    return out


def sweep_archive(taz, recipe, plain, work, python_dir, damage):
    try:
        expect = expected_members(plain)
    except Exception as e:  # the peer cannot read what its writer wrote
        mismatch(recipe, f"python tarfile cannot read it ({e}); recipe skipped")
        return
    check_listing_and_members(taz, recipe, plain, expect, plain_for_tar=plain)
    check_extract_all(taz, recipe, plain, plain, os.path.join(work, "x-plain"))
    with open(plain, "rb") as f:
        stream = f.read()
    for bits in (9, 12, 16):
        z = os.path.join(work, f"b{bits}.tar.Z")
        with open(z, "wb") as f:
            subprocess.run(["compress", "-c", f"-b{bits}", plain], stdout=f, check=True)
        zrec = f"{recipe} | compress -b{bits}"
        zrc, zout, _ = run(["compress", "-dc", z])
        if zrc != 0 or zout != stream:
            # ncompress 4.2.4.6 writes -b9 streams that no decoder reads back
            print(f"note [{zrec}]: compress -dc does not give the tar back; width left out", flush=True)
            continue
        check_listing_and_members(taz, zrec, z, expect)
        check_cat(taz, zrec, z)
        if bits == 16:
            check_extract_all(taz, zrec, z, plain, os.path.join(work, "x-z"))
            if python_dir:
                check_python(zrec, z, expect, python_dir)
        if damage and bits in (9, 12, 16):
            check_damaged(taz, zrec, z, expect, stream, os.path.join(work), True)
    if python_dir:
        check_python(recipe, plain, expect, python_dir)
    if damage:
        check_damaged(taz, recipe, plain, expect, stream, work, False)


CORPUS_COMPARED = []


def sweep_corpus(taz, corpus, work):
    for fname in sorted(os.listdir(corpus)):
        path = os.path.join(corpus, fname)
        if not os.path.isfile(path) or fname.startswith("SHA256"):
            continue
        recipe = f"corpus {fname}"
        rc, rows, err = taz_list(taz, path)
        if crashed(rc, err):
            mismatch(recipe, f"list {rc_text(rc)}")
            continue
        plain = path
        with open(path, "rb") as f:
            magic = f.read(2)
        if magic == b"\x1f\x9d":
            zrc, zout, _ = run(["compress", "-dc", path])
            plain = os.path.join(work, "corpus-plain")
            with open(plain, "wb") as f:
                f.write(zout)
            if zrc != 0:
                continue
        trc, tout, _ = run(["tar", "-tf", plain])
        brc, bout, _ = run(["bsdtar", "-tf", plain])
        if trc != 0 and brc != 0:
            # not a tar to either peer: a lone compressed file is one member
            if magic == b"\x1f\x9d":
                xrc, out, _ = run([taz, "extract", path, "0"])
                if xrc != 0 or out != zout:
                    mismatch(recipe, f"lone file: extract 0 {rc_text(xrc)} {len(out)} bytes vs "
                             f"compress -dc {len(zout)}")
            continue
        try:
            expect = expected_members(plain)
        except Exception:
            continue
        # compare only where GNU tar, bsdtar and tarfile agree on the names
        tnames = [n for n in tout.split(b"\n") if n and not n.endswith(b"/")]
        reg = [e["full_name"] for e in expect]
        if trc != 0 or not set(reg) <= set(tnames):
            continue
        CORPUS_COMPARED.append(fname)
        if rc != 0:
            mismatch(recipe, f"list {rc_text(rc)} where tar -tf and bsdtar -tf read it: "
                     f"{err.decode(errors='replace').strip()[:150]}")
        if len(rows) != len(expect):
            mismatch(recipe, f"list shows {len(rows)} regular members, tar {len(expect)}")
        for i, (row, e) in enumerate(zip(rows, expect)):
            compare_row(recipe, i, row, e)
            xrc, out, _ = run([taz, "extract", path, str(i)])
            if xrc != 0 or out != e["data"]:
                mismatch(recipe, f"extract {i} {short(e['name'], 40)}: {rc_text(xrc)}, {len(out)} bytes "
                         f"vs tar {len(e['data'])}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--taz", default=os.path.join(ROOT, "build", "bin", "taz"))
    ap.add_argument("--python-dir", default=os.path.join(ROOT, "build", "python"))
    ap.add_argument("--corpus", default=os.path.join(os.path.dirname(ROOT), "shared", "corpus", "peer"))
    ap.add_argument("--no-damage", action="store_true", help="leave out the cut and damaged copies")
    ap.add_argument("-j", "--jobs", type=int, default=4)
    args = ap.parse_args()
    missing = [t for t in ("tar", "bsdtar", "busybox", "compress") if shutil.which(t) is None]
    if missing or not os.access(args.taz, os.X_OK):
        print(f"sweep: missing {missing or [args.taz]}", file=sys.stderr)
        return 2
    python_dir = args.python_dir if os.path.isfile(os.path.join(args.python_dir, "taz", "__init__.py")) else None
    taz = os.path.abspath(args.taz)
    os.environ["TZ"] = "UTC"
    with tempfile.TemporaryDirectory(prefix="taz-sweep-") as base:
        recipes = build_recipes(base)
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            jobs = []
            for k, (recipe, plain) in enumerate(recipes):
                work = os.path.join(base, f"work{k}")
                os.makedirs(work)
                damage = not args.no_damage and k % 3 == 0 or "hand-made" in recipe
                jobs.append(pool.submit(sweep_archive, taz, recipe, plain, work,
                                        python_dir if k % 4 == 0 or "hand" in recipe else None, damage))
            if os.path.isdir(args.corpus):
                cwork = os.path.join(base, "corpus")
                os.makedirs(cwork)
                jobs.append(pool.submit(sweep_corpus, taz, args.corpus, cwork))
            for j in jobs:
                j.result()
        print(f"sweep: {len(recipes)} recipes, each plain and compressed -b9/-b12/-b16 "
              f"(where compress reads its own output back), {len(CORPUS_COMPARED)} corpus archives "
              f"compared member by member; {len(MISMATCHES)} mismatches")
    return 1 if MISMATCHES else 0


if __name__ == "__main__":
    sys.exit(main())
