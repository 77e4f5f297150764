#!/usr/bin/env bash
# Sets up (packages, build), creates the demo host, installs Quorvane on it with
# the setup tool (QVNinsDrv -i) and runs the main job on it: a weekly (full)
# run, an incremental, a differential, a custom run "demo" and a prune job of
# the 512 MiB NTFS volume C: (mounted through ntfs-3g on the volume filter)
# into the store drive D:, then shows the store and what each recovery point
# holds, and mounts the newest point at a drive letter (the engine's Mount),
# lists a file from it and unmounts it, and restores it onto a second volume E:
# through the engine's exports (as the restore dialog calls them), then puts C:
# back to it with the recovery client under Windows PE, started from the
# hand-off record as System Recovery leaves it. Then the
# service (registered by the setup tool): started, it runs the daily job it
# finds owed, and is stopped again. The host lives in
# ${QVN_DEMO_HOST:-build/demo-host}; each run starts it afresh and takes its
# service, mounts and daemon down at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export QVN_HOST="${QVN_DEMO_HOST:-$PWD/build/demo-host}"
bin="$PWD/build/bin"
qvnhost="$bin/qvnhost"

cleanup() {
  # The service first, then the mounts (filter stop unmounts filtered drives), then the daemon.
  if [[ -d "$QVN_HOST" ]]; then
    "$qvnhost" service stop >/dev/null 2>&1 || true
    "$qvnhost" disk detach --all >/dev/null 2>&1 || true
    "$qvnhost" filter stop >/dev/null 2>&1 || true
    "$qvnhost" volume unmount C: >/dev/null 2>&1 || true
    "$qvnhost" volume unmount E: >/dev/null 2>&1 || true
    for m in "$QVN_HOST/drives/C" "$QVN_HOST/drives/E" "$QVN_HOST/check" "$QVN_HOST/filter/mnt"; do
      if mountpoint -q "$m" 2>/dev/null; then fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m" || true; fi
    done
  fi
}
trap cleanup EXIT
cleanup  # what an interrupted earlier demo may have left
rm -rf "$QVN_HOST"

echo "== creating the demo host in $QVN_HOST"
"$qvnhost" init --programs "$bin" >/dev/null
"$qvnhost" fact set ComputerName QVNDEMO

# A few hundred files of mixed sizes (1 byte .. 4 MiB), in a few folders.
seed="$QVN_HOST/seed"
mkdir -p "$seed"/{docs,photos,projects/src,music}
/usr/bin/python3 - "$seed" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(2026)
folders = ["docs", "photos", "projects", "projects/src", "music", "."]
sizes = [1, 100, 900, 4096, 10_000, 65_536, 300_000, 1 << 20, 4 << 20]
for i in range(320):
    size = rnd.choice(sizes) + rnd.randrange(0, 5000)
    folder = rnd.choice(folders)
    with open(os.path.join(root, folder, f"file{i:03}.dat"), "wb") as f:
        f.write(rnd.randbytes(size) if i % 3 else bytes([i % 251]) * size)
PY
"$qvnhost" volume add C: --size 512M --label System --files "$seed" >/dev/null
mkdir -p "$QVN_HOST/drives/D"
"$qvnhost" drive add D: --folder "$QVN_HOST/drives/D" --type fixed --fs NTFS --label Backup

echo "== installing Quorvane as its installer does: QVNinsDrv -i from the program folder"
echo "   (the volume filter driver, automatic drive letters off, the VHD mounting package,"
echo "   the service Quorvane, the Run value, then QVNClient's first start, which asks for"
echo "   the backup account: it needs a desktop session, so here it says so and ends)"
env -u DISPLAY -u WAYLAND_DISPLAY "$QVN_HOST/programs/QVNinsDrv" -i 2>&1 | sed 's/^/   /'
"$qvnhost" reg set 'HKLM\Software\Quorvane' Destination multi_sz 'D:'
"$qvnhost" reg set 'HKLM\Software\Quorvane' Source multi_sz 'C'
"$qvnhost" reg set 'HKLM\Software\Quorvane' Frequency dword 3
# The host's boot: the filter serves the volumes UpperFilters now names it for.
"$qvnhost" filter start >/dev/null
"$qvnhost" volume mount C: --filter >/dev/null
cfolder="$QVN_HOST/drives/C"
mountpoint -q "$cfolder" || { echo "demo: C: is not mounted on $cfolder" >&2; exit 1; }
"$qvnhost" show

run() {
  echo
  echo "== QVNBackup $*"
  local rc=0
  sleep 1  # recovery point folders are named by the second
  "$bin/QVNBackup" "$@" || rc=$?
  echo "   exit code $rc"
  if [[ $rc -ne 0 ]]; then
    echo "demo: the run failed; the end of the engine's log:"
    "$qvnhost" log | tail -n 20
    exit 1
  fi
}

change() {
  echo
  echo "== changing files on C: ($1)"
  /usr/bin/python3 - "$cfolder" "$1" <<'PY'
import os, random, sys
root, seed = sys.argv[1], int(sys.argv[2])
rnd = random.Random(seed)
names = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f.endswith(".dat"))
for path in rnd.sample(names, 20):
    with open(path, "r+b") as f:
        f.write(rnd.randbytes(min(os.path.getsize(path), 8192)))
for i in range(5):
    with open(os.path.join(root, "docs", f"new{seed}_{i}.txt"), "wb") as f:
        f.write(rnd.randbytes(50_000))
PY
  sync
}

run weekly                 # no base yet: a full image, the volume's base
change 1
run realtime               # the filter's change map: an incremental image
change 2
run weekly                 # a base exists: a differential image
change 3
run custom "Custom - demo" # a user's run: a differential in its own folder, re-parented at once
run prune                  # retention by age and free space, then the deferred post-processing

store="$QVN_HOST/drives/D/QVNImageBackup"
echo
echo "== the store"
(cd "$store" && find . -printf '%y %10s  %p\n' | sort -k3)
echo
echo "== the catalog"
iconv -f UTF-16LE -t UTF-8 "$store/Catalog/QVNDEMO.cat" | tr -d '\r'

echo
echo "== what each recovery point holds: its image, the chain it reads through, and its blocks"
/usr/bin/python3 - "$store" "$PWD/tests/integration/read_vhd_chain.py" <<'PY'
import os, struct, subprocess, sys
store, reader = sys.argv[1], sys.argv[2]
def parent(path):
    with open(path, "rb") as f:
        footer = f.read(512)
        if struct.unpack(">I", footer[60:64])[0] != 4:
            return None
        f.seek(0x800)  # the relative parent path, UTF-16LE
        raw = f.read(512)
    name = raw.decode("utf-16-le").split("\0")[0]
    return os.path.normpath(os.path.join(os.path.dirname(path), name.replace("\\", "/")))
def blocks(path):
    with open(path, "rb") as f:
        f.seek(0x200)
        header = f.read(1024)
        table, entries = struct.unpack(">Q", header[16:24])[0], struct.unpack(">I", header[28:32])[0]
        f.seek(table)
        bat = f.read(4 * entries)
    return sum(1 for i in range(entries) if bat[4 * i:4 * i + 4] != b"\xff\xff\xff\xff")
root = os.path.join(store, "RecoveryPoint", "QVNDEMO")
for folder in sorted(os.listdir(root)):
    image = os.path.join(root, folder, "C.qvn")
    chain = [image]
    while (p := parent(chain[-1])) is not None:
        chain.append(p)
    with open(image, "rb") as f:
        f.seek(0xC00)
        status = f.read(1)[0]
    kinds = {0: "base", 1: "empty child of a new base", 2: "re-parented, settled",
             3: "incremental, settled", 4: "incremental, to merge", 5: "cumulative, to re-parent",
             6: "cumulative, to merge", 7: "differential, to re-parent"}
    print(f"{folder}: C.qvn ({kinds.get(status, status)}), a chain of {len(chain)} image(s):")
    for c in chain:
        print(f"    {os.path.relpath(c, store):60} {blocks(c):5} blocks of 2 MiB, {os.path.getsize(c) >> 10} KiB")
PY
echo
echo "== the newest point read through libvhdi, file by file against C: now"
newest="$store/RecoveryPoint/QVNDEMO/Custom - demo/C.qvn"
base="$(ls "$store"/Catalog/*.qvn | head -n 1)"
/usr/bin/python3 tests/integration/read_vhd_chain.py "$QVN_HOST/custom.raw" "$newest" "$base"
mkdir -p "$QVN_HOST/check"
ntfs-3g -o ro "$QVN_HOST/custom.raw" "$QVN_HOST/check"
if diff -r -q "$QVN_HOST/check" "$cfolder" -x 'System Volume Information' >/dev/null; then
  echo "   every file of the custom point equals C:'s"
else
  echo "   the custom point differs from C::"; diff -r -q "$QVN_HOST/check" "$cfolder" -x 'System Volume Information' | head || true
fi
fusermount3 -u "$QVN_HOST/check" 2>/dev/null || umount "$QVN_HOST/check"
rm -f "$QVN_HOST/custom.raw"

echo
echo "== the newest point mounted at a drive letter (Mount), a file listed from it, unmounted (Unmount)"
/usr/bin/python3 - "$bin/libQVNDll.so" 'D:\QVNImageBackup\RecoveryPoint\QVNDEMO\Custom - demo\C.qvn' \
  "$QVN_HOST" "$cfolder" <<'PY'
import ctypes, os, subprocess, sys
lib, image, host, live = sys.argv[1:5]
dll = ctypes.CDLL(lib)  # its load routine binds the host's vhdmount.dll
dll.Mount.argtypes, dll.Mount.restype = [ctypes.c_char_p], ctypes.c_int
dll.Unmount.argtypes, dll.Unmount.restype = [ctypes.c_uint32], ctypes.c_int
index = dll.Mount((image + "\0").encode("utf-16-le"))
if index < 2:
    sys.exit(f"demo: Mount gave {index}")
letter = chr(ord("A") + index)
folder = os.path.join(host, "drives", letter)
print(f"   Mount: {index}, the point is drive {letter}: (ntfs-3g on the attached disk, at {folder})")
subprocess.run(["/bin/sh", "-c", f"cd '{folder}/docs' && ls -l | head -n 4"], check=True)
name = sorted(n for n in os.listdir(os.path.join(folder, "docs")) if n.endswith(".txt"))[-1]
same = subprocess.run(["cmp", os.path.join(folder, "docs", name), os.path.join(live, "docs", name)]).returncode == 0
print(f"   {letter}:\\docs\\{name} {'equals' if same else 'differs from'} C:'s")
print("   disks attached:", subprocess.run([os.path.join(os.path.dirname(lib), "qvnhost"), "disk", "list"],
                                         capture_output=True, text=True).stdout.strip())
rc = dll.Unmount(index)
print(f"   Unmount: {rc}; {letter}: {'is gone' if not os.path.ismount(folder) else 'is still mounted'}")
sys.exit(0 if rc == 0 else 1)
PY

echo
echo "== restoring the newest point onto a second volume E: (through the engine's exports)"
"$qvnhost" volume add E: --size 512M --label Spare --mount >/dev/null
efolder="$QVN_HOST/drives/E"
echo "what E: held before" > "$efolder/old.txt"
echo "   before: E: holds $(find "$efolder" -type f | wc -l) file ($(ls "$efolder"))"
/usr/bin/python3 - "$bin/libQVNDll.so" 'D:\QVNImageBackup\RecoveryPoint\QVNDEMO\Custom - demo\C.qvn' <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])  # its load attaches the engine to $QVN_HOST
def text(s):
    return ctypes.create_string_buffer(s.encode("utf-16-le") + b"\0\0")
image = text(sys.argv[2])
PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_int32)
lib.LockVolume.restype = ctypes.c_void_p
lib.LockVolume.argtypes = [ctypes.c_char_p]
lib.UnlockVolume.argtypes = [ctypes.c_void_p]
lib.RestoreVolume.argtypes = [ctypes.c_void_p, ctypes.c_char_p, PROGRESS]
lib.FindDriverLetter.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int64)]
length = ctypes.c_int64(0)
index = lib.FindDriverLetter(image, ctypes.byref(length))
print(f"   FindDriverLetter: the image is of {chr(65 + index)}: ({length.value >> 20} MiB)")
print(f"   the check (RestoreVolume without a volume): {lib.RestoreVolume(None, image, PROGRESS(0))}")
volume = lib.LockVolume(text("E"))
if not volume:
    sys.exit("demo: E: could not be locked")
blocks = []
def progress(k):
    if k < 0:
        blocks.append(-k)
    elif k % 64 == 0 or k == blocks[0] - 1:
        print(f"\r   restoring block {k} of {blocks[0] - 1}", end="", flush=True)
callback = PROGRESS(progress)
result = lib.RestoreVolume(volume, image, callback)
print(f"\n   RestoreVolume onto E: gave {result}")
if result != 0:
    lib.UnlockVolume(volume)
    sys.exit(1)
PY
if ! mountpoint -q "$efolder"; then echo "demo: E: did not come back mounted" >&2; exit 1; fi
if diff -r -q "$efolder" "$cfolder" -x 'System Volume Information' >/dev/null; then
  echo "   E: now holds $(find "$efolder" -type f -not -path '*System Volume Information*' | wc -l) files, every one equal to C:'s"
else
  echo "   E: differs from C::"; diff -r -q "$efolder" "$cfolder" -x 'System Volume Information' | head || true
  exit 1
fi
"$qvnhost" volume unmount E: >/dev/null
ntfsfix -n "$QVN_HOST/volumes/E.img" | tail -n 1 | sed 's/^/   ntfsfix -n: /'

echo
echo "== the recovery CD's client under Windows PE: C: put back to the point the hand-off record names"
# As System Recovery leaves it: the record QVNDR.inf on C:, then the restart into the CD,
# whose start script runs QVNDRClient; its 30-second countdown runs ten times faster here.
point='D:\QVNImageBackup\RecoveryPoint\QVNDEMO\Custom - demo'
echo "written after the point" > "$cfolder/after the point.txt"
echo "   a file written onto C: after the point: $(ls "$cfolder" | grep 'after the point')"
"$qvnhost" handoff write "$point" C.qvn 2>/dev/null | sed 's/^/   /'
QT_QPA_PLATFORM=offscreen QVN_SLEEP_DIVISOR=10 "$qvnhost" pe boot --letter D:=D: --timeout 300 2>/dev/null |
  sed 's/^/   /'
"$qvnhost" pe leave >/dev/null
"$qvnhost" volume mount E: >/dev/null
if [[ ! -e "$cfolder/after the point.txt" ]] &&
   diff -r -q "$cfolder" "$efolder" -x 'System Volume Information' >/dev/null; then
  echo "   C: is the point again: \"after the point.txt\" is gone, every file equals E:'s (restored from the same point)"
else
  echo "demo: C: is not the point after the recovery client's restore" >&2; exit 1
fi
"$qvnhost" volume unmount E: >/dev/null

echo
echo "== the service (QVNinsDrv registered it): started, a scheduled job, stopped"
# The daily job last ran two days ago: the service owes one at its start.
change 4
"$qvnhost" reg set 'HKLM\Software\Quorvane' LastIncrFullTime dword "$(( $(date +%s) - 2 * 86400 ))"
"$qvnhost" service start  # QVNinsDrv registered it
svclog="$QVN_HOST/services/Quorvane.log"
wait_for() {  # a line of the service's log, for at most two minutes
  for _ in $(seq 1200); do
    grep -q "$1" "$svclog" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: the service did not log \"$1\"; its log:" >&2
  cat "$svclog" >&2
  exit 1
}
wait_for 'daily job started'
wait_for 'daily job done'
wait_for 'worker [0-9]* ended'  # retention and merging after the run are done too
sed 's/^/   /' "$svclog"
"$qvnhost" service status
"$qvnhost" service stop
echo "   the points now:"
ls "$store/RecoveryPoint/QVNDEMO" | sed 's/^/     /'

echo
echo "The demo host stays in $QVN_HOST (service stopped, mounts and filter daemon taken down)."
