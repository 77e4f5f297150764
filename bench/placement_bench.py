#!/usr/bin/python3
"""placement_bench: what the VHD layout's data placement costs on the store.

    placement_bench.py [folder=/tmp] [blocks=256] [rounds=5]

A dynamic VHD block is a 512-byte sector bitmap followed by 2 MiB of data, and
the blocks follow each other (slots of 2 MiB + 512), so the data of 7 blocks in
8 starts at an offset that is not a multiple of 4 KiB. This writes |blocks|
blocks with O_DIRECT, each as one vectored write of bitmap and data, into a new
file in |folder| and flushes it, once in the store's layout and once with every
block's data at a 4 KiB boundary (slots of 2 MiB + 4 KiB: a layout the format
does not allow, measured only to see what the misalignment costs), each into a
new file and into one allocated in advance (fallocate). Then the same bytes
as plain 2 MiB writes at 4 KiB-aligned offsets (what an O_DIRECT write floor
does), into a new file and into an allocated one. Rounds alternate the
four; medians are printed with the load.
"""
import mmap
import os
import statistics
import sys
import time

MIB2 = 2 * 1024 * 1024


def write(folder, blocks, first, slot, allocate):
    path = os.path.join(folder, "placement-bench.bin")
    if os.path.exists(path):
        os.unlink(path)
    head = mmap.mmap(-1, 4096)
    data = mmap.mmap(-1, MIB2)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_DIRECT, 0o600)
    try:
        if allocate:
            os.posix_fallocate(fd, 0, (first or 0) + blocks * slot + 512)
            os.fsync(fd)
        start = time.monotonic()
        at = 0 if first is None else first
        for _ in range(blocks):
            os.pwritev(fd, [data] if first is None else [memoryview(head)[:512], data], at)
            at += slot
        os.fsync(fd)
        return time.monotonic() - start
    finally:
        os.close(fd)
        os.unlink(path)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "/tmp"
    blocks = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    # The first block's slot behind a 4 KiB BAT, as in a 2 GiB volume's image.
    # Each write is the block's 512-byte bitmap and its 2 MiB; in the second
    # layout the slots are 2 MiB + 4 KiB long, so every block's data starts
    # at a multiple of 4 KiB (its bitmap 512 bytes before).
    cases = [("store layout (2 MiB + 512 slots)", 0x1600 + MIB2 + 512, MIB2 + 512),
             ("data at 4 KiB (2 MiB + 4 KiB slots)", 0x2000 + MIB2 - 512, MIB2 + 4096)]
    cases.append(("plain 2 MiB writes, 4 KiB aligned", None, MIB2))
    times = {(name, allocate): [] for name, _, _ in cases for allocate in (False, True)}
    load_before = open("/proc/loadavg").read().split()[:3]
    for r in range(rounds):
        order = [(c, a) for c in cases for a in (False, True)]
        if r % 2:
            order.reverse()
        for (name, first, slot), allocate in order:
            times[(name, allocate)].append(write(folder, blocks, first, slot, allocate))
    load_after = open("/proc/loadavg").read().split()[:3]
    print(f"{blocks} blocks ({blocks * 2} MiB) into {folder}, {rounds} rounds, load "
          f"{' '.join(load_before)} .. {' '.join(load_after)}")
    base = statistics.median(times[(cases[0][0], False)])
    for (name, allocate), values in times.items():
        m = statistics.median(values)
        print(f"  {name:38s} {'allocated first' if allocate else 'new file       '}  "
              f"{m:6.2f} s  {blocks * 2 / m:6.0f} MiB/s  ({m / base:.2f} of the store layout)")


if __name__ == "__main__":
    main()
