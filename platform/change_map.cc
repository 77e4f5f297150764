/*
 * Records which pieces of a volume were written since an image last took them, and carries that
 * state across restarts in one file per drive letter. Mark sets bits in memory, Cut hands them out
 * and Finish drops them; StoreMapFile and ParseMapFile turn the state into bytes and back without
 * touching the disk. A marker file decides whether a kept map may be believed. LoadVolumeMap
 * therefore has to run before MarkVolumeMapDirty, whose marker would make it discard the map, and
 * SaveVolumeMap removes the marker last.
 */
#include "platform/change_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/error.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr char kMagic[8] = {'Q', 'V', 'N', 'C', 'M', 'A', 'P', '1'};
constexpr uint32_t kTrustedFlag = 1;
constexpr uint32_t kHandedOutFlag = 2;

std::string LetterName(char16_t letter) { return std::string(1, static_cast<char>(letter)); }

// Syncing a file does not cover its name: a created, renamed or removed entry is sure to outlast a
// power loss only once its folder is synced too.
bool SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailErrno();
  const bool ok = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  return ok ? true : FailErrno(saved);
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes->clear();
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes->insert(bytes->end(), buffer, buffer + n);
  }
  ::close(fd);
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// With 4096-byte pieces one map byte covers 32768 bytes, so a length of 1 gives (1 + 4194303) /
// 32768 = 128 bytes, and 2 MiB gives 191. The size therefore exceeds what the volume strictly
// needs, and comparing it with a stored size is no exact check of the length.
size_t ChangeMapBytes(int64_t length, uint32_t granularity) {
  if (length <= 0 || granularity == 0) return 0;
  // Unsigned: a length up to 2^63 - 1 (one read from a map file) plus the
  // rounding stays below 2^64.
  return static_cast<size_t>((static_cast<uint64_t>(length) + 0x3FFFFF) /
                             (uint64_t{granularity} * 8));
}

ChangeMap::ChangeMap(int64_t volume_length, uint32_t granularity)
    : volume_length_(volume_length),
      granularity_(granularity),
      current_(ChangeMapBytes(volume_length, granularity), 0) {}

void ChangeMap::Mark(int64_t offset, int64_t length) {
  if (length <= 0 || offset < 0 || offset >= volume_length_) return;
  const int64_t end = std::min(offset + length, volume_length_);
  const int64_t first = offset / granularity_;
  // The end is exclusive, hence the - 1: two bytes at offset 4095 end at 4097 and mark bits 0 and
  // 1, while 4096 bytes at offset 0 mark bit 0 alone.
  const int64_t last = (end - 1) / granularity_;
  for (int64_t bit = first; bit <= last; ++bit) {
    const size_t byte = static_cast<size_t>(bit / 8);
    // Matters for pieces above 512 KiB, where the divisor in ChangeMapBytes passes 4 MiB and the
    // size can round down to fewer bytes than the volume has pieces for.
    if (byte >= current_.size()) break;
    current_[byte] = static_cast<uint8_t>(current_[byte] | (1u << (bit % 8)));
  }
}

// An empty handed-out map means none is outstanding, so it is sized here first. If bit 0 was cut
// and bit 2 is written before a second Cut without Finish, that Cut returns 0x01 | 0x04 = 0x05.
std::vector<uint8_t> ChangeMap::Cut() {
  if (handed_out_.size() != current_.size()) handed_out_.assign(current_.size(), 0);
  for (size_t i = 0; i < current_.size(); ++i) handed_out_[i] |= current_[i];
  std::fill(current_.begin(), current_.end(), 0);
  return handed_out_;
}

void ChangeMap::Finish() { handed_out_.clear(); }

void ChangeMap::Resize(int64_t volume_length) {
  const int64_t old_length = volume_length_;
  const size_t n = ChangeMapBytes(volume_length, granularity_);
  volume_length_ = volume_length;
  current_.resize(n, 0);
  if (!handed_out_.empty()) handed_out_.resize(n, 0);
  // Mark clips to volume_length_, so the new length and the larger vector must be in place first.
  // Only the current map gets the grown part; an outstanding handed-out map picks it up at the
  // next Cut.
  if (volume_length > old_length) Mark(old_length, volume_length - old_length);
}

bool ChangeMap::Restore(std::vector<uint8_t> current, std::vector<uint8_t> handed_out) {
  const size_t n = ChangeMapBytes(volume_length_, granularity_);
  // Both sizes are checked before either vector is moved, which is what leaves the object
  // unchanged on failure.
  if (current.size() != n || (!handed_out.empty() && handed_out.size() != n)) return false;
  current_ = std::move(current);
  handed_out_ = std::move(handed_out);
  return true;
}

size_t CountMapBits(std::span<const uint8_t> map) {
  size_t n = 0;
  for (uint8_t b : map) n += static_cast<size_t>(std::popcount(b));
  return n;
}

std::vector<uint8_t> StoreMapFile(const MapFileRecord& r) {
  const size_t n = r.current.size();
  const bool handed = !r.handed_out.empty();
  std::vector<uint8_t> out(kMapFileHeaderSize + r.backing.size() + n * (handed ? 2 : 1), 0);
  std::memcpy(out.data(), kMagic, sizeof(kMagic));
  StoreLittleEndian32(out.data() + 8, r.granularity);
  StoreLittleEndian32(out.data() + 12,
                      (r.trusted ? kTrustedFlag : 0) | (handed ? kHandedOutFlag : 0));
  StoreLittleEndian64(out.data() + 16, static_cast<uint64_t>(r.offset));
  StoreLittleEndian64(out.data() + 24, static_cast<uint64_t>(r.length));
  StoreLittleEndian32(out.data() + 32, static_cast<uint32_t>(n));
  StoreLittleEndian32(out.data() + 36, static_cast<uint32_t>(r.backing.size()));
  size_t at = kMapFileHeaderSize;
  std::memcpy(out.data() + at, r.backing.data(), r.backing.size());
  at += r.backing.size();
  std::copy(r.current.begin(), r.current.end(), out.begin() + static_cast<ptrdiff_t>(at));
  at += n;
  if (handed) {
    // Takes n bytes whatever the size of handed_out, so a record must carry two maps of equal
    // length; Cut, Resize and Restore keep them so.
    std::copy_n(r.handed_out.begin(), n, out.begin() + static_cast<ptrdiff_t>(at));
  }
  return out;
}

std::optional<MapFileRecord> ParseMapFile(std::span<const uint8_t> bytes) {
  if (bytes.size() < kMapFileHeaderSize) return std::nullopt;
  if (std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) return std::nullopt;
  MapFileRecord r;
  r.granularity = LoadLittleEndian32(bytes.data() + 8);
  const uint32_t flags = LoadLittleEndian32(bytes.data() + 12);
  r.trusted = (flags & kTrustedFlag) != 0;
  const bool handed = (flags & kHandedOutFlag) != 0;
  r.offset = static_cast<int64_t>(LoadLittleEndian64(bytes.data() + 16));
  r.length = static_cast<int64_t>(LoadLittleEndian64(bytes.data() + 24));
  const size_t n = LoadLittleEndian32(bytes.data() + 32);
  const size_t p = LoadLittleEndian32(bytes.data() + 36);
  // Every value is checked before anything is computed from it; n and p are
  // 32-bit, so the size below cannot wrap.
  if (r.granularity == 0 || !std::has_single_bit(r.granularity) || r.length <= 0 || r.offset < 0) {
    return std::nullopt;
  }
  if (n != ChangeMapBytes(r.length, r.granularity)) return std::nullopt;
  // The size must match exactly, so truncated files and trailing bytes are both refused. A 10-byte
  // path with two 128-byte maps needs 40 + 10 + 256 = 306 bytes.
  if (bytes.size() != kMapFileHeaderSize + p + n * (handed ? 2 : 1)) return std::nullopt;
  size_t at = kMapFileHeaderSize;
  r.backing.assign(reinterpret_cast<const char*>(bytes.data() + at), p);
  at += p;
  r.current.assign(bytes.begin() + static_cast<ptrdiff_t>(at),
                   bytes.begin() + static_cast<ptrdiff_t>(at + n));
  at += n;
  if (handed) {
    r.handed_out.assign(bytes.begin() + static_cast<ptrdiff_t>(at),
                        bytes.begin() + static_cast<ptrdiff_t>(at + n));
  }
  return r;
}

LoadedMap LoadVolumeMap(const std::string& folder, char16_t letter,
                        const VolumeIdentity& identity) {
  LoadedMap loaded;
  // Every early return below hands back this zeroed map, already sized for the volume, with
  // trusted still false.
  loaded.map = ChangeMap(identity.length, kFilterGranularity);
  const std::string base = folder + "/" + LetterName(letter);
  // Tested before the map file is read, because a map left from an earlier save can parse and
  // match the volume yet lack the writes made since.
  if (Exists(base + ".dirty")) {
    loaded.reason = "the last service of the volume did not end cleanly";
    return loaded;
  }
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(base + ".map", &bytes)) {
    loaded.reason = "no map kept for the volume";
    return loaded;
  }
  std::optional<MapFileRecord> r = ParseMapFile(bytes);
  if (!r) {
    loaded.reason = "the kept map is damaged";
    return loaded;
  }
  if (r->backing != identity.backing || r->offset != identity.offset ||
      r->length != identity.length || r->granularity != kFilterGranularity) {
    loaded.reason = "the kept map is of another volume";
    return loaded;
  }
  if (!loaded.map.Restore(std::move(r->current), std::move(r->handed_out))) {
    loaded.reason = "the kept map is damaged";
    return loaded;
  }
  // An untrusted map still keeps its restored bits; only the flag and the reason tell the caller
  // not to rely on them.
  loaded.trusted = r->trusted;
  if (!loaded.trusted) loaded.reason = "no image has finished since the map was started";
  return loaded;
}

bool MarkVolumeMapDirty(const std::string& folder, char16_t letter) {
  const std::string path = folder + "/" + LetterName(letter) + ".dirty";
  // The marker's presence is its whole meaning, so it stays empty, and one that already exists is
  // simply opened and synced again.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return FailErrno();
  const bool ok = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok) return FailErrno(saved);
  return SyncFolder(folder);
}

bool SaveVolumeMap(const std::string& folder, char16_t letter, const VolumeIdentity& identity,
                   const ChangeMap& map, bool trusted) {
  MapFileRecord r;
  r.backing = identity.backing;
  r.offset = identity.offset;
  // The length comes from the identity but the bits from the map, so both must describe the same
  // volume size; otherwise ParseMapFile can refuse the file at the next load.
  r.length = identity.length;
  r.granularity = map.granularity();
  r.trusted = trusted;
  r.current = map.current();
  r.handed_out = map.handed_out();
  const std::vector<uint8_t> bytes = StoreMapFile(r);
  const std::string base = folder + "/" + LetterName(letter);
  const std::string temp = base + ".map.new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return FailErrno();
  if (!WriteAll(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) {
    // Saved at once, since close and unlink may overwrite errno.
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return FailErrno(saved);
  }
  ::close(fd);
  if (::rename(temp.c_str(), (base + ".map").c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return FailErrno(saved);
  }
  // The rename must be durable before the marker goes. In the other order a power loss could leave
  // the old map without a marker, and the next load would accept it.
  if (!SyncFolder(folder)) return false;
  // Only a map that is durably written may stand without its marker.
  if (::unlink((base + ".dirty").c_str()) != 0 && errno != ENOENT) return FailErrno();
  // Makes the removal durable too; a marker that reappeared would cost the next load a good map.
  return SyncFolder(folder);
}

}  // namespace platform
