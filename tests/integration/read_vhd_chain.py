#!/usr/bin/python3
"""Reads the volume of an image chain with libvhdi (Debian python3-libvhdi).

Usage: read_vhd_chain.py OUTPUT NEWEST [PARENT ...] BASE

Each image's parent is given explicitly: the images name their parents in
UTF-16 little-endian, which libvhdi's own parent lookup does not read. The
volume is the virtual disk from its 2 MiB point to its end; it is written to
OUTPUT.
"""
import sys

import pyvhdi

VOLUME_START = 2 * 1024 * 1024
CHUNK = 1024 * 1024


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    output, paths = argv[1], argv[2:]
    files = []
    for path in paths:
        image = pyvhdi.file()
        image.open(path)
        files.append(image)
    # From the base upwards, so each parent is complete when its child takes it.
    for i in range(len(files) - 2, -1, -1):
        files[i].set_parent(files[i + 1])
    newest = files[0]
    size = newest.get_media_size()
    with open(output, "wb") as out:
        offset = VOLUME_START
        while offset < size:
            n = min(CHUNK, size - offset)
            out.write(newest.read_buffer_at_offset(n, offset))
            offset += n
    for image in files:
        image.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
