#!/usr/bin/python3
"""A small compound file (MS-CFB, version 3, 512-byte sectors) writer of its own,
independent of libgsf, so that the tests read files another writer made.

    cfb_writer.py OUT NAME=FILE [NAME=FILE ...] [--storage NAME]

Each NAME=FILE puts the bytes of FILE into a stream NAME of the root storage;
streams under 4096 bytes go into the mini stream, larger ones into whole sectors.
--storage adds an empty storage of that name beside the streams.
"""
import struct
import sys

SECTOR = 512
MINI = 64
CUTOFF = 4096
FREE, END, FATSECT, NOSTREAM = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFF


def sectors(n, size):
    return (n + size - 1) // size


def entry(name, kind, start, size, left=NOSTREAM, right=NOSTREAM, child=NOSTREAM):
    encoded = (name + "\0").encode("utf-16-le")
    assert len(encoded) <= 64
    return (encoded.ljust(64, b"\0") + struct.pack("<HBB3I", len(encoded), kind, 1, left, right, child)
            + b"\0" * 16 + struct.pack("<I", 0) + b"\0" * 16 + struct.pack("<IQ", start, size))


def order_key(name):
    return (len(name), name.upper())


def main(argv):
    out = argv[1]
    streams, storages = [], []
    args = iter(argv[2:])
    for a in args:
        if a == "--storage":
            storages.append(next(args))
        else:
            name, path = a.split("=", 1)
            with open(path, "rb") as f:
                streams.append((name, f.read()))

    mini_data = bytearray()
    minifat = []
    big = []  # (name, data) placed in regular sectors
    placed = {}
    for name, data in streams:
        if len(data) < CUTOFF:
            first = len(mini_data) // MINI
            n = sectors(len(data), MINI)
            for i in range(n):
                minifat.append(first + i + 1 if i + 1 < n else END)
            placed[name] = (first if n else END, len(data))
            mini_data += data + b"\0" * (n * MINI - len(data))
        else:
            big.append((name, data))

    children = sorted([(n, 2) for n, _ in streams] + [(n, 1) for n in storages], key=lambda c: order_key(c[0]))
    dir_count = 1 + len(children)
    dir_sectors = sectors(dir_count * 128, SECTOR)
    minifat_sectors = sectors(len(minifat) * 4, SECTOR)
    mini_sectors = sectors(len(mini_data), SECTOR)
    big_sectors = [sectors(len(d), SECTOR) for _, d in big]
    payload = dir_sectors + minifat_sectors + mini_sectors + sum(big_sectors)
    fat_sectors = 1
    while fat_sectors * (SECTOR // 4) < fat_sectors + payload:
        fat_sectors += 1
    assert fat_sectors <= 109

    fat = [FATSECT] * fat_sectors
    def chain(count):
        first = len(fat)
        for i in range(count):
            fat.append(first + i + 1 if i + 1 < count else END)
        return first if count else END
    dir_start = chain(dir_sectors)
    minifat_start = chain(minifat_sectors)
    mini_start = chain(mini_sectors)
    for (name, data), count in zip(big, big_sectors):
        placed[name] = (chain(count), len(data))
    fat += [FREE] * (fat_sectors * (SECTOR // 4) - len(fat))

    # The root's children as a chain to the right, in the order readers search by.
    dirs = [None] * dir_count
    ids = {c[0]: i + 1 for i, c in enumerate(children)}
    dirs[0] = entry("Root Entry", 5, mini_start if mini_data else END, len(mini_data),
                    child=1 if children else NOSTREAM)
    for i, (name, kind) in enumerate(children):
        right = i + 2 if i + 1 < len(children) else NOSTREAM
        start, size = placed.get(name, (0, 0)) if kind == 2 else (0, 0)
        dirs[ids[name]] = entry(name, kind, start, size, right=right)
    directory = b"".join(dirs)
    directory += b"".join(entry("", 0, 0, 0) for _ in range(dir_sectors * 4 - dir_count))
    # Unused entries have no name and NOSTREAM links, written above with kind 0.

    difat = list(range(fat_sectors)) + [FREE] * (109 - fat_sectors)
    header = (bytes([0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1]) + b"\0" * 16
              + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + b"\0" * 6
              + struct.pack("<IIIIIIIII", 0, fat_sectors, dir_start, 0, CUTOFF,
                            minifat_start if minifat else END, minifat_sectors, END, 0)
              + struct.pack("<109I", *difat))
    assert len(header) == SECTOR

    body = bytearray()
    body += struct.pack("<%dI" % len(fat), *fat)
    body += directory
    mf = struct.pack("<%dI" % len(minifat), *minifat) if minifat else b""
    body += mf + struct.pack("<I", FREE) * ((minifat_sectors * SECTOR - len(mf)) // 4)
    body += mini_data + b"\0" * (mini_sectors * SECTOR - len(mini_data))
    for (_, data), count in zip(big, big_sectors):
        body += data + b"\0" * (count * SECTOR - len(data))
    with open(out, "wb") as f:
        f.write(header + bytes(body))


if __name__ == "__main__":
    main(sys.argv)
