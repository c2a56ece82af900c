#!/usr/bin/env python3
"""Writes a plain ustar archive of COUNT small members, the same bytes on every
machine: names dNNN/fNNNNN.txt in folders of 100, sizes 0 to 2047 and text
contents chosen by a seeded generator, and fixed metadata (mtime 0, owner and group
0 with no names, mode 0644).

    make_many_members.py COUNT OUTPUT
"""
import io
import random
import sys
import tarfile

WORDS = (b"alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima "
         b"mike november oscar papa quebec romeo sierra tango uniform victor whiskey "
         b"xray yankee zulu\n").split(b" ")


def text(rng, size):
    out = bytearray()
    while len(out) < size:
        out += rng.choice(WORDS) + b" "
    return bytes(out[:size])


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    count, output = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(20240101)
    # Members are slices of one text, so that making 50000 of them is quick.
    pool = text(rng, 1 << 20)
    with tarfile.open(output, "w", format=tarfile.USTAR_FORMAT) as tar:
        for i in range(count):
            size = rng.randrange(2048)
            start = rng.randrange(len(pool) - size)
            data = pool[start:start + size]
            info = tarfile.TarInfo(f"d{i // 100:03d}/f{i:05d}.txt")
            info.size = len(data)
            info.mtime = 0
            info.mode = 0o644
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            tar.addfile(info, io.BytesIO(data))


if __name__ == "__main__":
    main()
