#!/usr/bin/python3
"""Reads a state file with olefile, independently of our compound-file code.

Prints one JSON object: whether olefile takes the file for a compound file, the
root storage's entries, and for the stream "Object" its size, the 32-bit
little-endian count at its start and the hex of the counted bytes.
"""
import json
import struct
import sys

import olefile


def main(path):
    out = {"is_ole": olefile.isOleFile(path)}
    if out["is_ole"]:
        with olefile.OleFileIO(path) as ole:
            out["entries"] = ["/".join(e) for e in ole.listdir(streams=True, storages=True)]
            if ole.exists("Object"):
                data = ole.openstream("Object").read()
                out["size"] = len(data)
                if len(data) >= 4:
                    (count,) = struct.unpack("<I", data[:4])
                    out["count"] = count
                    out["bag_hex"] = data[4:4 + count].hex()
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
