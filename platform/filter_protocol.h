// Layer-internal: the control socket protocol between the filter client
// (filter_client.cc) and the filter daemon (platform/filter/). One request per
// connection on "<host>/filter/control.sock", all fields little-endian:
//
//   request   u32 magic 'QVNF', u32 code, u32 drive letter, u32 input bytes,
//             u32 output capacity, then the input bytes
//   response  u32 error (Windows numbering), u32 output bytes, then the output
//
// Codes are the four control codes of the filter (filter_client.h) and the
// daemon's own below.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/text.h"

namespace platform::internal {

inline constexpr uint32_t kFilterMagic = 0x464E5651;  // "QVNF"
inline constexpr size_t kFilterRequestHeaderSize = 20;
inline constexpr size_t kFilterResponseHeaderSize = 8;
// Upper bound of an input or output (a map of a 2 TiB volume is 64 MiB).
inline constexpr uint32_t kFilterMaxPayload = 256u << 20;

// Daemon codes: PING answers with nothing; STATUS with one text line per volume.
inline constexpr uint32_t kFilterPing = 0x51560001;
inline constexpr uint32_t kFilterStatus = 0x51560002;
// Snapshots (doc/snapshots.md), inputs and outputs as text lines:
// ARM "<letter> <number> <park 0|1> <diff path>" per volume of the set: diff
// areas made, the set waits for its cut (a new ARM replaces a set not cut);
// CUT: waits (at most kSnapshotParkWaitMs) until every volume marked park has
// its mount at rest in a flush, then holds all the set's writes, cuts the maps,
// starts the copy-on-write areas and serves "HarddiskVolumeShadowCopy<number>";
// answers "<letter> rest|busy" per volume; DELETE "<number>": the snapshot's
// file and diff area go.
inline constexpr uint32_t kFilterSnapshotArm = 0x51560003;
inline constexpr uint32_t kFilterSnapshotCut = 0x51560004;
inline constexpr uint32_t kFilterSnapshotDelete = 0x51560005;
inline constexpr uint32_t kSnapshotParkWaitMs = 5000;
// Attached images (attach.h, doc/mount.md): ATTACH "<disk number>\n<Linux
// path of the VHD file>": the chain is opened and checked, and the disk and
// its partition are served as "Disk<n>" and "Disk<n>p1"; DETACH "<disk
// number>": both files go, ERROR_BUSY while either is open.
inline constexpr uint32_t kFilterAttach = 0x51560006;
inline constexpr uint32_t kFilterDetach = 0x51560007;

struct FilterRequestHeader {
  uint32_t code = 0;
  uint32_t letter = 0;
  uint32_t in_size = 0;
  uint32_t out_capacity = 0;
};

inline void StoreFilterRequestHeader(const FilterRequestHeader& h, uint8_t* out) {
  StoreLittleEndian32(out, kFilterMagic);
  StoreLittleEndian32(out + 4, h.code);
  StoreLittleEndian32(out + 8, h.letter);
  StoreLittleEndian32(out + 12, h.in_size);
  StoreLittleEndian32(out + 16, h.out_capacity);
}

// False for a wrong magic or an oversized payload.
inline bool ParseFilterRequestHeader(const uint8_t* in, FilterRequestHeader* h) {
  if (LoadLittleEndian32(in) != kFilterMagic) return false;
  h->code = LoadLittleEndian32(in + 4);
  h->letter = LoadLittleEndian32(in + 8);
  h->in_size = LoadLittleEndian32(in + 12);
  h->out_capacity = LoadLittleEndian32(in + 16);
  return h->in_size <= kFilterMaxPayload && h->out_capacity <= kFilterMaxPayload;
}

// Whole-buffer socket I/O (retrying short transfers and EINTR). False on
// error or end of stream.
bool SendAll(int fd, const uint8_t* data, size_t size);
bool ReceiveAll(int fd, uint8_t* data, size_t size);

}  // namespace platform::internal
