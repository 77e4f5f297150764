#!/usr/bin/python3
"""Compares VHD images written by two builds byte for byte.

    same_image_bytes.py FOLDER_A FOLDER_B

Every file of FOLDER_A is compared with the file of the same name in FOLDER_B.
Only the fields that differ from one writing to the next by design are left
out: in the footer (at 0 and at the end) the Time Stamp, Checksum and Unique
Id; in the dynamic header the Checksum, Parent Unique Id and Parent Time Stamp;
and, in the first 4 KiB (the header, the parent locators and the engine's path
fields), GUID texts in paths (a base's file name holds its identity).
Prints one line per file and exits 1 when any other byte differs.
"""
import os
import re
import sys

FOOTER_FIELDS = [(24, 4), (64, 4), (68, 16)]
HEADER_FIELDS = [(36, 4), (40, 16), (56, 4)]
HEX = rb"(?:[0-9a-fA-F]\x00)"
GUID_TEXT = re.compile(HEX + rb"{8}-\x00" + HEX + rb"{4}-\x00" + HEX + rb"{4}-\x00" + HEX +
                       rb"{4}-\x00" + HEX + rb"{12}")


def masked(data):
    data = bytearray(data)
    for base in (0, len(data) - 512):
        for offset, length in FOOTER_FIELDS:
            data[base + offset:base + offset + length] = bytes(length)
    for offset, length in HEADER_FIELDS:
        data[512 + offset:512 + offset + length] = bytes(length)
    for m in GUID_TEXT.finditer(bytes(data[:4096])):
        data[m.start():m.end()] = bytes(m.end() - m.start())
    return bytes(data)


def main():
    a, b = sys.argv[1], sys.argv[2]
    failed = False
    names = sorted(os.listdir(a))
    if not names:
        print("no images in", a)
        return 1
    for name in names:
        x = open(os.path.join(a, name), "rb").read()
        y = open(os.path.join(b, name), "rb").read()
        if len(x) != len(y):
            print(f"{name}: sizes differ, {len(x)} and {len(y)} bytes")
            failed = True
            continue
        mx, my = masked(x), masked(y)
        if mx == my:
            print(f"{name}: the same {len(x)} bytes (identity and time fields aside)")
        else:
            first = next(i for i in range(len(mx)) if mx[i] != my[i])
            print(f"{name}: differs first at byte {first:#x}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
