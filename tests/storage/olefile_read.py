#!/usr/bin/python3
"""Reads a compound file with olefile and prints what it holds, for the tests:

    olefile_read.py FILE [STREAM]

prints one line per entry of the root storage ("stream NAME SIZE" or "storage
NAME"), then with STREAM its bytes in hexadecimal on a line "data HEX".
"""
import sys

import olefile


def main(argv):
    path = argv[1]
    if not olefile.isOleFile(path):
        print("not an OLE file")
        return 1
    with olefile.OleFileIO(path) as ole:
        for e in ole.direntries[0].kids:
            if e.entry_type == olefile.STGTY_STREAM:
                print("stream", e.name, e.size)
            else:
                print("storage", e.name)
        if len(argv) > 2:
            print("data", ole.openstream(argv[2]).read().hex())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
