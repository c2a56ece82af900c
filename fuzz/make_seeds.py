#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora: small tar archives, tar.Z at several
widths (with and without block mode, with clear codes), lone .Z files and
damaged variants of each, each behind the control bytes its harness reads.

usage: make_seeds.py OUTDIR
  (writes OUTDIR/fuzz_filter, OUTDIR/fuzz_lzw, OUTDIR/fuzz_lzw_encode and
  OUTDIR/fuzz_tool)
"""
import io
import os
import random
import sys
import tarfile


def lzw_compress(data, max_bits=16, block_mode=True, clear_every=0):
    """A compress-style encoder: codes packed LSB first in groups of eight
    codes of one width; a width change and a clear code pad the group."""
    out = bytearray()
    state = {"bits": 0, "width": 9, "in_group": 0, "group_start": 0}

    def put(code):
        bit = state["bits"]
        need = (bit + state["width"] + 7) // 8
        while len(out) < need:
            out.append(0)
        for i in range(state["width"]):
            if code >> i & 1:
                out[(bit + i) // 8] |= 1 << ((bit + i) % 8)
        state["bits"] = bit + state["width"]
        state["in_group"] += 1
        if state["in_group"] == 8:
            state["in_group"] = 0
            state["group_start"] = state["bits"] // 8

    def end_group():
        if state["in_group"]:
            state["bits"] = (state["group_start"] + state["width"]) * 8
            while len(out) < state["bits"] // 8:
                out.append(0)
            state["in_group"] = 0
            state["group_start"] = state["bits"] // 8

    first_free = 257 if block_mode else 256
    table_limit = 1 << max_bits
    free = first_free
    limit = 511
    table = {}
    header = bytes([0x1F, 0x9D, max_bits | (0x80 if block_mode else 0)])
    if not data:
        return header
    prefix = data[0]
    since_clear = 0
    for byte in data[1:]:
        key = (prefix, byte)
        if key in table:
            prefix = table[key]
            continue
        put(prefix)
        if free > limit:
            end_group()
            state["width"] += 1
            limit = table_limit if state["width"] == max_bits else (1 << state["width"]) - 1
        if free < table_limit:
            table[key] = free
            free += 1
        prefix = byte
        since_clear += 1
        if block_mode and clear_every and since_clear >= clear_every:
            put(256)
            end_group()
            table.clear()
            free = first_free
            state["width"] = 9
            limit = 511
            since_clear = 0
    put(prefix)
    return header + bytes(out[: (state["bits"] + 7) // 8])


def tar_bytes(members, fmt):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tar:
        for name, payload in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            info.uname, info.gname = "user", "group"
            if payload is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(payload)
                tar.addfile(info, io.BytesIO(payload))
    return buf.getvalue()


def refit_checksum(header):
    """The header block with its checksum field made to match its bytes."""
    block = bytearray(header[:512])
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block) + header[512:]


def with_size(archive, size_field):
    """The archive with its first header's size field replaced (12 bytes),
    the checksum refitted so that the header is still accepted."""
    return refit_checksum(archive[:124] + size_field + archive[136:])


def full_name_fields(archive):
    """The first header with a 155-byte prefix and a 100-byte name, neither
    NUL-terminated (the longest name a POSIX header holds)."""
    block = bytearray(archive[:512])
    block[0:100] = b"n" * 99 + b"N"
    block[345:500] = b"p" * 154 + b"P"
    return refit_checksum(bytes(block)) + archive[512:]


def trimmed(archive):
    """The archive without the zero blocks a writer pads it with beyond the
    two that end it: small inputs leave the fuzzer more to change."""
    end = len(archive)
    while end >= 512 * 3 and not any(archive[end - 1536:end - 1024]):
        end -= 512
    return archive[:end]


def sparse_archives(rng):
    """GNU sparse members in each form, built by hand (tarfile reads them but
    does not write them): old GNU with an extension block, pax 0.0, 0.1, 1.0.
    The stretches are stored back to back, as the filter and bsdtar read them
    (GNU tar itself writes every stretch but the last as whole blocks)."""
    stretches = [(i * 700 + 100, 50 + i) for i in range(8)]
    real = 8 * 700 + 300
    stored = bytes(rng.randrange(1, 256) for _ in range(sum(n for _, n in stretches)))

    def header(name, type_byte, size, magic, extra=None):
        h = bytearray(512)
        h[0:len(name)] = name
        h[100:108] = b"0000644\0"
        h[108:116] = b"0001750\0"
        h[116:124] = b"0000144\0"
        h[124:136] = b"%011o\0" % size
        h[136:148] = b"%011o\0" % 1000000000
        h[156:157] = type_byte
        h[257:265] = magic
        if extra:
            for offset, value in extra:
                h[offset:offset + len(value)] = value
        h[148:156] = b" " * 8
        h[148:156] = b"%06o\0 " % sum(h)
        return bytes(h)

    def padded(data):
        return data + b"\0" * (-len(data) % 512)

    def record(key, value):
        body = b" %s=%s\n" % (key, value)
        length = len(body) + 1
        while len(str(length)) + len(body) != length:
            length += 1
        return b"%d" % length + body

    end = b"\0" * 1024
    entry = lambda o, n: b"%011o\0%011o\0" % (o, n)
    extra = [(386, b"".join(entry(o, n) for o, n in stretches[:4])), (482, b"\1"),
             (483, b"%011o\0" % real)]
    ext = bytearray(512)
    ext[0:96] = b"".join(entry(o, n) for o, n in stretches[4:])
    old = header(b"sparse", b"S", len(stored), b"ustar  \0", extra) + bytes(ext) + padded(stored)
    ustar = b"ustar\x0000"

    def pax(records, name, data):
        return (header(b"./PaxHeaders/x", b"x", len(records), ustar) + padded(records) +
                header(name, b"0", len(data), ustar) + padded(data))

    size = (record(b"GNU.sparse.size", b"%d" % real) +
            record(b"GNU.sparse.numblocks", b"%d" % len(stretches)))
    pairs = b"".join(record(b"GNU.sparse.offset", b"%d" % o) +
                     record(b"GNU.sparse.numbytes", b"%d" % n) for o, n in stretches)
    text_map = b",".join(b"%d,%d" % (o, n) for o, n in stretches)
    data_map = padded(b"%d\n" % len(stretches) +
                      b"".join(b"%d\n%d\n" % (o, n) for o, n in stretches))
    return {
        "sparse_old": old + end,
        "sparse_pax00": pax(size + pairs, b"s00", stored) + end,
        "sparse_pax01": pax(size + record(b"GNU.sparse.name", b"s01") +
                            record(b"GNU.sparse.map", text_map),
                            b"GNUSparseFile.1/s01", stored) + end,
        "sparse_pax10": pax(record(b"GNU.sparse.major", b"1") + record(b"GNU.sparse.minor", b"0") +
                            record(b"GNU.sparse.name", b"s10") +
                            record(b"GNU.sparse.realsize", b"%d" % real),
                            b"GNUSparseFile.1/s10", data_map + stored) + end,
    }


def main():
    out_dir = sys.argv[1]
    rng = random.Random(7)
    text = b"".join(b"line %d of a member that repeats itself\n" % i for i in range(60))
    noise = bytes(rng.randrange(256) for _ in range(700))
    members = [("dir/", None), ("dir/a.txt", b"hello\n"), ("dir/b.bin", noise),
               ("c.txt", text), ("empty", b"")]
    plain = {
        "ustar": tar_bytes(members, tarfile.USTAR_FORMAT),
        "gnu": tar_bytes(members[1:3], tarfile.GNU_FORMAT),
        "long_name": tar_bytes([("x" * 120 + "/" + "y" * 90, b"z" * 40)], tarfile.USTAR_FORMAT),
        # Names in extension headers: a GNU long-name entry and a pax header.
        "gnu_long_name": tar_bytes([("g" * 150 + "/" + "h" * 120, b"long\n")], tarfile.GNU_FORMAT),
        "pax": tar_bytes([("p" * 130 + "/\u00e9t\u00e9.txt", b"pax\n"), ("short", b"s")],
                         tarfile.PAX_FORMAT),
    }
    # An old-style archive: the same header without the ustar magic.
    old = bytearray(tar_bytes([("old.txt", b"old\n")], tarfile.USTAR_FORMAT))
    old[257:265] = b"\0" * 8
    old[148:156] = b" " * 8
    old[148:156] = b"%06o\0 " % sum(old[:512])
    plain["old"] = bytes(old)
    plain.update(sparse_archives(rng))

    compressed = {}
    for name, data in plain.items():
        for bits in (9, 12, 16):
            compressed["%s_b%d" % (name, bits)] = lzw_compress(data, bits)
    compressed["ustar_noblock"] = lzw_compress(plain["ustar"], 12, block_mode=False)
    compressed["ustar_clears"] = lzw_compress(plain["ustar"], 10, clear_every=300)
    compressed["lone_text"] = lzw_compress(text, 16)
    compressed["lone_runs"] = lzw_compress(b"a" * 3000 + b"b" * 500, 16)
    compressed["lone_clears"] = lzw_compress(text + noise, 9, clear_every=200)
    # Enough distinct strings to fill the 16-bit table (about 128 KB of codes).
    compressed["lone_full_table"] = lzw_compress(
        bytes(rng.randrange(256) for _ in range(92000)), 16)
    # More members than the location table's first storage holds (64).
    compressed["many_members"] = lzw_compress(
        tar_bytes([("m%03d" % i, b"") for i in range(100)], tarfile.USTAR_FORMAT), 16)
    # Large: only for the harness whose maximum length lets it in.
    big = {"lone_full_table"}

    # Sizes from 2^32 on, in octal and in base-256, with valid checksums.
    one = tar_bytes([("big", b"payload\n")], tarfile.USTAR_FORMAT)
    for label, field in (("2_32", b"40000000000\0"), ("2_33_minus_1", b"77777777777\0"),
                         ("12_digits", b"777777777777"),
                         ("base256", b"\x80" + (1 << 40).to_bytes(11, "big"))):
        plain["size_" + label] = with_size(one, field)
    plain["full_names"] = full_name_fields(tar_bytes([("x", b"x")], tarfile.USTAR_FORMAT))

    damaged = {}
    for name, data in list(plain.items())[:2]:
        damaged["plain_%s_cut" % name] = (0, data[: len(data) // 2 + 100])
        broken = bytearray(data)
        broken[124:136] = b"77777777777\0"  # size 2^33 - 1, checksum not refitted
        damaged["plain_%s_huge" % name] = (0, bytes(broken))
    for name in ("ustar_b12", "ustar_clears", "lone_text"):
        data = compressed[name]
        damaged["z_%s_cut" % name] = (1, data[: len(data) * 2 // 3])
        flipped = bytearray(data)
        flipped[len(data) // 2] ^= 0x5A
        damaged["z_%s_flip" % name] = (1, bytes(flipped))

    filter_dir = os.path.join(out_dir, "fuzz_filter")
    lzw_dir = os.path.join(out_dir, "fuzz_lzw")
    tool_dir = os.path.join(out_dir, "fuzz_tool")
    encode_dir = os.path.join(out_dir, "fuzz_lzw_encode")
    for directory in (filter_dir, lzw_dir, tool_dir, encode_dir):
        os.makedirs(directory, exist_ok=True)

    def write(directory, name, payload):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(payload)

    # fuzz_filter: flags, host faults, script length, script, file. A script
    # that lists with stops, saves and restores, extracts with a short write
    # and calls the entry points that need no stream.
    script = bytes([0, 0x05, 0, 0, 0, 1, 0, 0, 0x00, 0, 0, 0, 0, 2, 0, 4, 1, 0, 0xFF, 0, 0,
                    0xFF, 8, 0, 0, 4, 0, 0, 0, 0x00, 0x01, 1,
                    10, 7, 0, 1, 1, 29, 0, 0x78, 0x56, 0x34, 0x12, 1])
    for name, data in plain.items():
        write(filter_dir, "tar_" + name, bytes([0, 0, 0]) + data)
        write(filter_dir, "tar_script_" + name, bytes([0, 0, len(script)]) + script + data)
    for name, data in compressed.items():
        if name in big:
            continue
        write(filter_dir, "z_" + name, bytes([1, 0, 0]) + data)
        write(filter_dir, "z_script_" + name, bytes([1, 0, len(script)]) + script + data)
    for name, (kind, data) in damaged.items():
        write(filter_dir, name, bytes([kind, 0, 0]) + data)
    # Host faults, each from a chosen call: refused seeks, failed tells, a
    # read that reports more than asked, no global options, and a failed
    # allocation request; the open's parameters come first in the script.
    for faults, params in ((0x01, [3]), (0x02, [2]), (0x04, [2, 40]), (0x08, []),
                           (0x10, [1]), (0x10, [2]), (0x10, [4]), (0x10, [6]), (0x10, [7]),
                           (0x10, [8])):
        for name in ("ustar", "ustar_b12", "lone_text", "many_members"):
            data = plain.get(name) or compressed[name]
            kind = 0 if name in plain else 1
            fault_script = bytes(params) + script
            write(filter_dir, "fault_%02x_%d_%s" % (faults, params[0] if params else 0, name),
                  bytes([kind, faults, len(fault_script)]) + fault_script + data)

    # fuzz_lzw: flag byte, script length, script (16 read sizes, then moves),
    # the code stream after the header.
    sizes = b"".join(n.to_bytes(2, "little") for n in (512, 1, 8191, 100, 7, 4096, 3, 512) * 2)
    moves = bytes([0, 0, 2, 1, 0, 0, 2, 0, 0, 5, 0, 3, 0, 0, 2, 2, 0, 1, 0, 0, 0, 0, 0x10])
    lzw_script = sizes + moves
    for name, data in compressed.items():
        body = data[3:]
        write(lzw_dir, name, bytes([data[2], 0]) + body)
        write(lzw_dir, name + "_moves", bytes([data[2], len(lzw_script)]) + lzw_script + body)
    for name, (kind, data) in damaged.items():
        if kind == 1:
            write(lzw_dir, name, bytes([data[2], len(lzw_script)]) + lzw_script + data[3:])
    # Plain files through the plain byte source: flag bit 5.
    for name in ("ustar", "gnu", "long_name"):
        write(lzw_dir, "plain_" + name, bytes([0x20, len(lzw_script)]) + lzw_script + plain[name])

    # fuzz_lzw_encode: encoder choices, clear codes, an 8-byte script, then a
    # recipe for the content (see the harness). The recipes grow to a few MB:
    # enough for the window to slide and for strings to leave it.
    def word(n):
        return bytes([n & 0xFF, n >> 8])

    def literal(data):
        out = b""
        for i in range(0, len(data), 64):
            piece = data[i:i + 64]
            out += bytes([(len(piece) - 1) << 2]) + piece
        return out

    def run(value, length, shift=0):
        return bytes([1 | shift << 2, value]) + word(length - 1)

    def copy(distance, length, shift=0):
        return bytes([2 | shift << 2]) + word(distance & 0xFFFF) + bytes([distance >> 16]) + \
            word(length - 1)

    def again(times):
        return bytes([3]) * times

    def encode_seed(width, block, archive=False, twice=False, filler=0, clears=(), every=0,
                    scale=0, recipe=b""):
        choices = (width - 9) | (0x08 if block else 0) | filler << 4 | \
            (0x40 if archive else 0) | (0x80 if twice else 0)
        head = bytes([choices, len(clears) | scale << 4]) + word(every)
        for c in clears:
            head += word(c)
        script = word(8192) + word(700) + word(4096) + word(0x5555)
        return head + script + recipe

    rng = random.Random(7)
    noise = bytes(rng.randrange(256) for _ in range(3000))
    text = b"the quick brown fox jumps over the lazy dog, " * 3
    encode_seeds = {
        # Text doubled to 5 MB: long strings, window slides.
        "text_b16_slides": encode_seed(16, True, recipe=literal(text) + again(16)),
        # Noise, copied from far back after the window slid: strings walked
        # from the table.
        "noise_b16_far_copies": encode_seed(
            16, True, recipe=literal(noise) + again(11) + copy(4000000, 60000, 1) +
            copy(3500000, 60000, 1)),
        "noise_b12_clears_twice": encode_seed(
            12, True, twice=True, clears=(5, 300), every=2000, filler=2,
            recipe=literal(noise) + again(6)),
        "runs_b9_full_table": encode_seed(9, True, recipe=run(0x41, 60000, 2) + literal(noise) +
                                          again(3)),
        "no_block_b13": encode_seed(13, False, recipe=literal(text + noise[:500]) + again(9)),
        # Archives: members of several chunks; many blocks per call make save
        # points come.
        "tar_b16_members": encode_seed(
            16, True, archive=True, clears=(1000,), every=20000,
            recipe=bytes([5]) + word(3000) + word(100) + word(6000) + word(1) + word(0) +
            literal(noise) + again(9)),
        "tar_b12_many_members": encode_seed(
            12, True, archive=True, twice=True, every=5000,
            recipe=bytes([10]) + b"".join(word(200 + 50 * i) for i in range(10)) +
            literal(text) + again(12)),
    }
    for name, payload in encode_seeds.items():
        write(encode_dir, name, payload)

    # fuzz_tool: command byte, preparation byte, INDEX or N, archive. Every
    # command on plain archives, with checksums refitted (so that changed
    # names stay valid headers) and compressed by the harness.
    unsafe = tar_bytes([("../escape", b"x"), ("/abs", b"y"), ("link/inside", b"z"),
                        ("ok/file", b"fine\n")], tarfile.USTAR_FORMAT)
    tool_archives = {"one": tar_bytes([("ab/cd", b"x")], tarfile.USTAR_FORMAT),
                     "ustar": plain["ustar"], "gnu": plain["gnu"], "old": plain["old"],
                     "unsafe": unsafe, "full_names": plain["full_names"]}
    for name, data in tool_archives.items():
        data = trimmed(data)
        for command in range(8):
            for prepare in (0x01, 0x01 | 0x02 | (7 << 2)):
                write(tool_dir, "%s_c%d_p%02x" % (name, command, prepare),
                      bytes([command | 0x08, prepare, 1]) + data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
