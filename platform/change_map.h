// The volume filter's change map (doc/filter.md): one bit per kFilterGranularity
// bytes of a volume, set for every piece written, cut when an image starts so
// that no write is lost from the next incremental image.
//
// The map logic and its file codec are kept apart from the daemon that serves
// volumes (platform/filter/), so they are tested on byte arrays. Not for
// product code, which reaches the map through the volume's control codes
// (filter_client.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Bytes per map bit. A power of two within 512..65536, and at least one eighth
// of every cluster size up to 32 KiB.
inline constexpr uint32_t kFilterGranularity = 4096;

// Bytes of the change map of a volume of |length| bytes:
// (length + 0x3FFFFF) / (granularity * 8), the whole volume rounded up to
// 2 MiB blocks with room to spare.
[[nodiscard]] size_t ChangeMapBytes(int64_t length, uint32_t granularity = kFilterGranularity);

// The change state of one volume. Bit i (least significant first) of byte j
// stands for bytes (8j + i) * granularity .. (8j + i + 1) * granularity - 1.
//
// Two maps are kept: |current|, which every write marks, and |handed_out|,
// the map given to the image being written. Cut() hands out the union of both
// and starts |current| afresh in one step; Finish() drops what was handed
// out (the image holds it); a Cut() without Finish() in between (a failed
// image) hands the earlier map out again, merged with the newer writes.
//
// Not thread-safe: the daemon holds its own locks around it.
class ChangeMap {
 public:
  ChangeMap() = default;
  ChangeMap(int64_t volume_length, uint32_t granularity = kFilterGranularity);

  [[nodiscard]] int64_t volume_length() const { return volume_length_; }
  [[nodiscard]] uint32_t granularity() const { return granularity_; }
  [[nodiscard]] size_t size() const { return current_.size(); }

  // Sets the bits of every piece that bytes offset .. offset + length - 1
  // touch (clipped to the volume; nothing for length <= 0).
  void Mark(int64_t offset, int64_t length);
  // Returns handed_out | current, which becomes the new handed-out map, and
  // clears current.
  std::vector<uint8_t> Cut();
  // Forgets the handed-out map.
  void Finish();
  // The volume is now |volume_length| bytes long: both maps take the new
  // size, and every piece of a grown part is marked (what it holds was never
  // seen by the filter).
  void Resize(int64_t volume_length);

  [[nodiscard]] const std::vector<uint8_t>& current() const { return current_; }
  [[nodiscard]] const std::vector<uint8_t>& handed_out() const { return handed_out_; }
  // Replaces both maps (a map read back from its file). False, changing
  // nothing, when a size does not match.
  bool Restore(std::vector<uint8_t> current, std::vector<uint8_t> handed_out);

 private:
  int64_t volume_length_ = 0;
  uint32_t granularity_ = kFilterGranularity;
  std::vector<uint8_t> current_;
  std::vector<uint8_t> handed_out_;
};

// Number of set bits of a map.
[[nodiscard]] size_t CountMapBits(std::span<const uint8_t> map);

// ---------------------------------------------------------------------------
// The map file "<host>/filter/maps/<letter>.map" (little-endian):
//   0   8  magic "QVNCMAP1"
//   8   4  granularity
//   12  4  flags: bit 0 trusted, bit 1 a handed-out map follows
//   16  8  the volume's offset in its backing
//   24  8  the volume's length
//   32  4  map bytes n
//   36  4  backing path bytes p
//   40  p  backing path (UTF-8)
//   then n bytes of the current map, then (bit 1) n bytes of the handed-out map.

inline constexpr size_t kMapFileHeaderSize = 40;

// What a map file records.
struct MapFileRecord {
  std::string backing;  // the volume's raw backing (file or block device)
  int64_t offset = 0;
  int64_t length = 0;
  uint32_t granularity = kFilterGranularity;
  bool trusted = false;  // the map holds every write since the last image's cut
  std::vector<uint8_t> current;
  std::vector<uint8_t> handed_out;  // empty: none
};

[[nodiscard]] std::vector<uint8_t> StoreMapFile(const MapFileRecord& record);
// nullopt for a wrong magic, a size that does not add up, or a map size that
// does not fit the recorded length and granularity.
[[nodiscard]] std::optional<MapFileRecord> ParseMapFile(std::span<const uint8_t> bytes);

// The identity of a served volume, which a map file must match to be used.
struct VolumeIdentity {
  std::string backing;
  int64_t offset = 0;
  int64_t length = 0;
};

// The map a volume starts its service with, read from |folder| (the maps
// folder) for drive |letter|. Rules (doc/filter.md):
// - "<letter>.dirty" present: the last service did not end cleanly; its
//   writes since then are unknown: an empty, untrusted map;
// - no "<letter>.map", one that does not parse, or one of another volume
//   (backing, offset, length, granularity): an empty, untrusted map;
// - else the stored maps and trust.
struct LoadedMap {
  ChangeMap map;
  bool trusted = false;
  std::string reason;  // why it is untrusted ("" when trusted)
};
[[nodiscard]] LoadedMap LoadVolumeMap(const std::string& folder, char16_t letter,
                                      const VolumeIdentity& identity);

// Creates "<letter>.dirty" durably (file and folder synced) before a volume
// is served. False with the last error set on failure.
bool MarkVolumeMapDirty(const std::string& folder, char16_t letter);
// Writes "<letter>.map" durably (temporary file, sync, rename, folder sync),
// then removes "<letter>.dirty". False with the last error set on failure
// (the dirty marker then stays).
bool SaveVolumeMap(const std::string& folder, char16_t letter, const VolumeIdentity& identity,
                   const ChangeMap& map, bool trusted);

}  // namespace platform
