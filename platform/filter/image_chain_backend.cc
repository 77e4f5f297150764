/*
 * Serves a chain of VHD images as one disk that can be read and written, and a window backend that
 * shows a byte range of another backend. Open checks and links the layers from the named image
 * down to one that is not differencing; the first is opened for writing, its parents read-only.
 * Read and Write cut a request at 2 MB block borders. ReadBlock takes each sector from the nearest
 * layer that holds it, while WriteBlock changes the top layer alone, adding a block to it first
 * when needed. Reads and flushes share one lock and writes take it exclusively, because a write
 * changes the top layer's table, its end and its bitmaps.
 */
#include "platform/filter/image_chain_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "platform/error.h"
#include "platform/file_state.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace platform::filter {
namespace {

constexpr uint32_t kSector = 512;
// The one block size accepted: OpenLayer refuses an image with another. A block has 0x200000 / 512
// = 4096 sectors, so its bitmap of 4096 bits fills exactly one sector.
constexpr uint32_t kBlock = 0x200000;
constexpr uint32_t kSlot = kSector + kBlock;  // sector bitmap + data
// Block table (BAT) entry of a block that the layer has no slot for. Other entries are the slot's
// file offset in sectors.
constexpr uint32_t kAbsent = 0xFFFFFFFF;
// 64 TB. With 2 MB blocks this bounds the table that OpenLayer allocates to 2^25 entries, 128 MB.
constexpr uint64_t kLargestDisk = uint64_t{1} << 46;

// Footer and dynamic disk header fields (the VHD format's offsets).
constexpr size_t kFooterCurrentSize = 48;
constexpr size_t kFooterDiskType = 60;
constexpr size_t kFooterUniqueId = 68;
constexpr size_t kHeaderAt = 0x200;
constexpr size_t kHeaderSize = 1024;
constexpr size_t kHeaderTableOffset = 16;
constexpr size_t kHeaderMaxEntries = 28;
constexpr size_t kHeaderBlockSize = 32;
constexpr size_t kHeaderParentId = 40;
constexpr size_t kHeaderLocators = 576;
constexpr size_t kLocatorSize = 24;

// Reads exactly |size| bytes or fails. Short reads are continued and interrupted ones retried;
// reaching the end of the file early counts as failure, so callers never use a buffer filled in
// part.
bool ReadAll(int fd, uint8_t* out, size_t size, int64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t size, int64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Bits run from the highest of each byte: sector 0 is 0x80 of byte 0, sector 10 is 0x20 of byte 1.
// WriteBlock sets them in the same order.
bool BitSet(const uint8_t* bitmap, uint32_t sector) {
  return (bitmap[sector / 8] & (0x80 >> (sector % 8))) != 0;
}

// What a layer says about its parent.
struct Meta {
  uint64_t size = 0;
  std::array<uint8_t, 16> unique_id{};
  std::array<uint8_t, 16> parent_id{};
  std::u16string absolute;
  std::u16string relative;
};

// Why a layer could not be opened. The error starts as ERROR_FILE_CORRUPT, so a path that sets
// only |why| reports a damaged image.
struct Failure {
  uint32_t error = ERROR_FILE_CORRUPT;
  std::string why;
};

// Little-endian text that ends at the first null or at |bytes|, whichever comes first; an odd last
// byte is ignored.
std::u16string DecodeUtf16(const uint8_t* p, size_t bytes) {
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const char16_t c = static_cast<char16_t>(LoadLittleEndian16(p + i));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// The relative locator resolved from the child's folder; empty when it is
// not a plain relative path (no drive, share, device, "." or inner "..").
std::string ResolveRelative(const std::string& child, const std::u16string& relative) {
  // For child "/d/vm/c.vhd" and "..\base\p.vhd": the folder "/d/vm" becomes "/d" at the leading
  // "..", then "/d/base", then "/d/base/p.vhd". More leading ".." than there are folders stay at
  // the root.
  if (relative.empty()) return {};
  std::string out = child.substr(0, child.rfind('/'));
  bool leading = true;
  size_t at = 0;
  // The bound is <= so that a trailing backslash yields one last empty part, which is refused
  // below like a leading or doubled one.
  while (at <= relative.size()) {
    size_t end = relative.find(u'\\', at);
    if (end == std::u16string::npos) end = relative.size();
    const std::u16string part = relative.substr(at, end - at);
    at = end + 1;
    if (part == u".." && leading) {
      out = out.substr(0, out.rfind('/'));
      continue;
    }
    leading = false;
    if (part.empty() || part == u"." || part == u".." ||
        part.find_first_of(u":/") != std::u16string::npos) {
      return {};
    }
    out += "/" + ToUtf8(part);
  }
  return out;
}

// Opens one image of the chain and checks its tables against its file.
bool OpenLayer(const std::string& path, bool writable, ImageChainBackend::Layer* layer, Meta* meta,
               Failure* failure) {
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Open treats "not found" differently from the other errors: it does not replace the reason
    // kept from another candidate path.
    failure->error =
        errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    failure->why = path + ": " + std::strerror(errno);
    return false;
  }
  auto state = std::make_unique<File::State>();
  state->fd = fd;
  state->linux_path = path;
  state->access = writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  // The top layer is held with no sharing, since its table and end are cached in memory and must
  // not change behind this object. Parents share reading, so several chains can stand on one
  // parent.
  state->share_mode = writable ? 0 : FILE_SHARE_READ;
  if (!internal::AcquireShareLocks(fd, path, state->access, state->share_mode, &state->lock_fd)) {
    ::close(fd);
    state->fd = -1;
    failure->error = ERROR_SHARING_VIOLATION;
    failure->why = path + ": in use";
    return false;
  }
  // From here the descriptor belongs to layer->file, which is why later failures return without
  // closing it. layer->fd is only a borrowed copy and must not outlive the file.
  layer->file = File(std::move(state));
  layer->fd = fd;
  layer->path = path;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    failure->why = path + ": not a file";
    return false;
  }
  layer->file_size = st.st_size;
  auto damaged = [&](const char* what) {
    failure->error = ERROR_FILE_CORRUPT;
    failure->why = path + ": damaged image, " + what;
    return false;
  };
  std::array<uint8_t, kSector> footer{};
  std::array<uint8_t, kHeaderSize> header{};
  // The least that can hold the leading footer copy, the header and a trailing footer: 512 + 1024
  // + 512 = 2048 bytes.
  if (layer->file_size < static_cast<int64_t>(kHeaderAt + kHeaderSize + kSector) ||
      !ReadAll(fd, footer.data(), footer.size(), 0) ||
      !ReadAll(fd, header.data(), header.size(), kHeaderAt)) {
    return damaged("too short");
  }
  if (std::memcmp(footer.data(), "conectix", 8) != 0 ||
      std::memcmp(header.data(), "cxsparse", 8) != 0) {
    return damaged("not a dynamic or differencing VHD");
  }
  const uint32_t type = LoadBigEndian32(footer.data() + kFooterDiskType);
  // 3 is a dynamic disk, which has no parent, and 4 a differencing one. A fixed disk has no block
  // table and is refused.
  if (type != 3 && type != 4) return damaged("disk type");
  layer->differencing = type == 4;
  meta->size = LoadBigEndian64(footer.data() + kFooterCurrentSize);
  if (meta->size == 0 || meta->size > kLargestDisk) return damaged("Current Size");
  if (LoadBigEndian32(header.data() + kHeaderBlockSize) != kBlock) return damaged("block size");
  // Rounded up, so a last block that is only partly inside the disk has an entry too: 5 MB needs 3
  // blocks. The header must give the same count, as the table is read and indexed by it.
  const uint64_t blocks = (meta->size + kBlock - 1) / kBlock;
  if (LoadBigEndian32(header.data() + kHeaderMaxEntries) != blocks)
    return damaged("Max Table Entries");
  const uint64_t table = LoadBigEndian64(header.data() + kHeaderTableOffset);
  // The table takes whole sectors: 3 entries are 12 bytes but occupy 512. No slot may begin inside
  // that padding either.
  const uint64_t bat_bytes = (blocks * 4 + kSector - 1) / kSector * kSector;
  if (table < kHeaderAt + kHeaderSize || table % kSector != 0 ||
      table + bat_bytes > static_cast<uint64_t>(layer->file_size)) {
    return damaged("table offset");
  }
  std::vector<uint8_t> bat(bat_bytes);
  if (!ReadAll(fd, bat.data(), bat.size(), static_cast<int64_t>(table))) return damaged("BAT");
  layer->bat.resize(blocks);
  const uint64_t end = static_cast<uint64_t>(layer->file_size) - kSector;  // the trailing footer
  // Each slot must lie whole between the table and the trailing footer. Later reads and writes
  // compute file offsets from these entries without checking them again.
  for (uint64_t k = 0; k < blocks; ++k) {
    const uint32_t e = LoadBigEndian32(bat.data() + 4 * k);
    const uint64_t at = uint64_t{e} * kSector;
    if (e != kAbsent && (at < table + bat_bytes || at + kSlot > end)) return damaged("BAT entry");
    layer->bat[k] = e;
  }
  std::memcpy(meta->unique_id.data(), footer.data() + kFooterUniqueId, 16);
  std::memcpy(meta->parent_id.data(), header.data() + kHeaderParentId, 16);
  if (!layer->differencing) return true;
  // Of the eight locators only the absolute ("W2ku") and relative ("W2ru") Windows paths are used;
  // other kinds are passed over. If a kind appears twice, the later one wins.
  for (int i = 0; i < 8; ++i) {
    const uint8_t* entry = header.data() + kHeaderLocators + kLocatorSize * i;
    const bool absolute = std::memcmp(entry, "W2ku", 4) == 0;
    const bool relative = std::memcmp(entry, "W2ru", 4) == 0;
    if (!absolute && !relative) continue;
    const uint32_t length = LoadBigEndian32(entry + 8);
    const uint64_t offset = LoadBigEndian64(entry + 16);
    // The length limit is also the size of the buffer below, so a path has at most 256 UTF-16
    // units.
    if (length > kSector || length % 2 != 0 || offset < kHeaderAt + kHeaderSize ||
        offset + length > static_cast<uint64_t>(layer->file_size)) {
      return damaged("parent locator");
    }
    std::array<uint8_t, kSector> data{};
    if (!ReadAll(fd, data.data(), length, static_cast<int64_t>(offset)))
      return damaged("parent locator");
    (absolute ? meta->absolute : meta->relative) = DecodeUtf16(data.data(), length);
  }
  if (meta->absolute.empty() && meta->relative.empty()) return damaged("no parent locator");
  return true;
}

}  // namespace

// Returns null with *error and *why set when any layer fails; both are left alone on success.
// |meta| always describes the last layer linked, whose parent is looked for next.
std::unique_ptr<ImageChainBackend> ImageChainBackend::Open(const std::string& linux_path,
                                                           uint32_t* error, std::string* why) {
  std::unique_ptr<ImageChainBackend> chain(new ImageChainBackend);
  Failure failure;
  Meta meta;
  auto fail = [&](const Failure& f) {
    *error = f.error;
    *why = f.why;
    return nullptr;
  };
  Layer top;
  if (!OpenLayer(linux_path, true, &top, &meta, &failure)) return fail(failure);
  chain->size_ = static_cast<int64_t>(meta.size);
  // Offset of the trailing footer, which is also where the next block's slot will start. It must
  // be sector-aligned because table entries count sectors. The footer's bytes are kept so that
  // AppendBlock can write them again behind each new slot.
  chain->end_ = top.file_size - kSector;
  chain->footer_.resize(kSector);
  {
    std::array<uint8_t, kHeaderSize> header{};
    if (!ReadAll(top.fd, chain->footer_.data(), kSector, chain->end_) ||
        std::memcmp(chain->footer_.data(), "conectix", 8) != 0 || chain->end_ % kSector != 0 ||
        !ReadAll(top.fd, header.data(), header.size(), kHeaderAt)) {
      return fail({ERROR_FILE_CORRUPT, linux_path + ": damaged image, no trailing footer"});
    }
    chain->table_offset_ =
        static_cast<uint32_t>(LoadBigEndian64(header.data() + kHeaderTableOffset));
  }
  chain->layers_.push_back(std::move(top));
  while (chain->layers_.back().differencing) {
    // The limit also ends a chain whose parent links form a loop.
    if (chain->layers_.size() >= kMaxLayers) {
      return fail({ERROR_FILE_CORRUPT, linux_path + ": chain too long"});
    }
    // A reference into layers_: the push_back below may move the elements, so |child| must not be
    // used after it.
    const std::string& child = chain->layers_.back().path;
    std::vector<std::string> candidates;
    // The absolute path is tried first, then the one relative to the child's folder, which still
    // works when the images were moved together.
    if (!meta.absolute.empty()) {
      if (std::optional<std::string> p = ToLinuxPath(meta.absolute)) candidates.push_back(*p);
    }
    const std::string relative = ResolveRelative(child, meta.relative);
    if (!relative.empty()) candidates.push_back(relative);
    bool linked = false;
    Failure last{ERROR_FILE_NOT_FOUND, child + ": its parent is not found"};
    for (const std::string& candidate : candidates) {
      Layer parent;
      Meta parent_meta;
      Failure f;
      if (!OpenLayer(candidate, false, &parent, &parent_meta, &f)) {
        // A missing candidate must not hide a more telling failure, such as a parent in use or one
        // with the wrong identity.
        if (f.error != ERROR_FILE_NOT_FOUND) last = f;
        continue;
      }
      // The locator must lead to the parent itself, not to a file that took its name.
      if (parent_meta.unique_id != meta.parent_id || parent_meta.size != meta.size) {
        last = {ERROR_FILE_CORRUPT, candidate + ": not the parent of " + child};
        continue;
      }
      chain->layers_.push_back(std::move(parent));
      meta = parent_meta;
      linked = true;
      break;
    }
    if (!linked) return fail(last);
  }
  return chain;
}

// Fills |out| from layer |index| or the layers below it; the range must lie inside one block.
// Takes no lock: Read calls it under the shared lock, and WriteBlock under the exclusive one,
// where locking again would deadlock.
bool ImageChainBackend::ReadBlock(size_t index, uint64_t block, uint32_t offset, uint32_t size,
                                  uint8_t* out) {
  if (size == 0) return true;
  // Below the last layer nothing was ever written, and such ranges read as zeros.
  if (index >= layers_.size()) {
    std::memset(out, 0, size);
    return true;
  }
  const Layer& layer = layers_[index];
  const uint32_t e = block < layer.bat.size() ? layer.bat[block] : kAbsent;
  if (e == kAbsent) return ReadBlock(index + 1, block, offset, size, out);
  const int64_t data = int64_t{e} * kSector + kSector;
  // A layer without a parent needs no bitmap: its slot answers for the whole block, and sectors
  // not yet written are zeros from the hole AppendBlock made.
  if (!layer.differencing) return ReadAll(layer.fd, out, size, data + offset);
  uint8_t bitmap[kSector];
  if (!ReadAll(layer.fd, bitmap, sizeof bitmap, int64_t{e} * kSector)) return false;
  uint32_t at = offset;
  const uint32_t end = offset + size;
  while (at < end) {
    const bool here = BitSet(bitmap, at / kSector);
    // Neighbouring sectors with the same bit are joined into one read. For offset 700 and size
    // 1000, the first run ends at 1024 and grows to 1536, then 1700, while the bits agree. Runs
    // not held here go down with the same block number and their own offset in the block.
    uint32_t run = std::min(end, (at / kSector + 1) * kSector);
    while (run < end && BitSet(bitmap, run / kSector) == here) run = std::min(end, run + kSector);
    uint8_t* dst = out + (at - offset);
    if (here ? !ReadAll(layer.fd, dst, run - at, data + at)
             : !ReadBlock(index + 1, block, at, run - at, dst)) {
      return false;
    }
    at = run;
  }
  return true;
}

// Reads are cut at the disk's end, and 0 is returned at or past it. A failure in any block gives
// -EIO, even when earlier blocks were read.
ssize_t ImageChainBackend::Read(uint8_t* buffer, size_t size, int64_t offset) {
  if (offset < 0) return -EINVAL;
  if (offset >= size_) return 0;
  size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), size_ - offset));
  std::shared_lock<std::shared_mutex> read(lock_);
  size_t done = 0;
  while (done < size) {
    const int64_t at = offset + static_cast<int64_t>(done);
    const uint32_t in_block = static_cast<uint32_t>(at % kBlock);
    // A request of 1024 bytes at 0x1FFE00 becomes 512 bytes at the end of block 0 and 512 at the
    // start of block 1.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size - done, kBlock - in_block));
    if (!ReadBlock(0, static_cast<uint64_t>(at / kBlock), in_block, n, buffer + done)) return -EIO;
    done += n;
  }
  return static_cast<ssize_t>(done);
}

// Gives |block| a slot at the file's end, over the old trailing footer. With end_ at 2048, the
// entry is 4, the footer moves to 2048 + 2097664 = 2099712 and the file ends at 2100224. Needs the
// exclusive lock.
bool ImageChainBackend::AppendBlock(uint64_t block) {
  Layer& top = layers_[0];
  const int64_t slot = end_;
  const uint8_t zero[kSector] = {};
  uint8_t entry[4];
  StoreBigEndian32(entry, static_cast<uint32_t>(slot / kSector));
  // Bitmap (no sector yet), 2 MB of zero data as a hole, the footer behind
  // them; the BAT entry last, so a block is only ever entered whole.
  if (!WriteAll(top.fd, zero, sizeof zero, slot) || ::ftruncate(top.fd, slot + kSlot) != 0 ||
      !WriteAll(top.fd, footer_.data(), footer_.size(), slot + kSlot) ||
      !WriteAll(top.fd, entry, sizeof entry,
                int64_t{table_offset_} + 4 * static_cast<int64_t>(block))) {
    return false;
  }
  // Memory follows only when all writes succeeded. After a failure the block still counts as
  // absent and end_ is unchanged, so the next try uses the same slot.
  top.bat[block] = static_cast<uint32_t>(slot / kSector);
  end_ = slot + kSlot;
  top.file_size = end_ + kSector;
  return true;
}

// Writes a range inside one block to the top layer. |size| must not be 0, or the last sector would
// be computed wrongly; the loop in Write never passes 0.
bool ImageChainBackend::WriteBlock(uint64_t block, uint32_t offset, uint32_t size,
                                   const uint8_t* data) {
  Layer& top = layers_[0];
  if (top.bat[block] == kAbsent && !AppendBlock(block)) return false;
  const int64_t slot = int64_t{top.bat[block]} * kSector;
  uint8_t bitmap[kSector];
  if (!ReadAll(top.fd, bitmap, sizeof bitmap, slot)) return false;
  // Whole sectors are written, as the bitmap can't mark less. Offset 700 with size 1000 covers
  // sectors 1 to 3: span is 1536 and lead 188, and both edge sectors are filled first.
  const uint32_t first = offset / kSector;
  const uint32_t last = (offset + size - 1) / kSector;
  const uint32_t span = (last - first + 1) * kSector;
  const uint32_t lead = offset - first * kSector;
  std::vector<uint8_t> sectors(span);
  // Sectors written in part keep the rest of their bytes as the chain shows them.
  auto fill_edge = [&](uint32_t sector) {
    uint8_t* dst = sectors.data() + (sector - first) * kSector;
    // The slot's own bytes count only if the layer has no parent or the sector's bit is set.
    // Otherwise the slot holds just zeros there and the current content comes from the layers
    // below.
    if (!top.differencing || BitSet(bitmap, sector)) {
      return ReadAll(top.fd, dst, kSector, slot + kSector + int64_t{sector} * kSector);
    }
    return ReadBlock(1, block, sector * kSector, kSector, dst);
  };
  if (lead != 0 && !fill_edge(first)) return false;
  // When the range lies in one sector and starts inside it, the first fill has already loaded that
  // sector, so it isn't read twice.
  if ((offset + size) % kSector != 0 && (last != first || lead == 0) && !fill_edge(last))
    return false;
  std::memcpy(sectors.data() + lead, data, size);
  // Data goes before the bitmap: if this write fails, sectors not yet marked are still read from
  // the parents.
  if (!WriteAll(top.fd, sectors.data(), span, slot + kSector + int64_t{first} * kSector))
    return false;
  for (uint32_t s = first; s <= last; ++s) bitmap[s / 8] |= static_cast<uint8_t>(0x80 >> (s % 8));
  return WriteAll(top.fd, bitmap, sizeof bitmap, slot);
}

// Cut at the disk's end like Read; a write that starts there gives -ENOSPC. Unlike Read, a failure
// after some blocks returns the bytes of the blocks already written, and -EIO only when there are
// none.
ssize_t ImageChainBackend::Write(const uint8_t* data, size_t size, int64_t offset) {
  if (offset < 0) return -EINVAL;
  if (offset >= size_) return size == 0 ? 0 : -ENOSPC;
  size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), size_ - offset));
  std::unique_lock<std::shared_mutex> write(lock_);
  size_t done = 0;
  while (done < size) {
    const int64_t at = offset + static_cast<int64_t>(done);
    const uint32_t in_block = static_cast<uint32_t>(at % kBlock);
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size - done, kBlock - in_block));
    if (!WriteBlock(static_cast<uint64_t>(at / kBlock), in_block, n, data + done)) {
      return done > 0 ? static_cast<ssize_t>(done) : -EIO;
    }
    done += n;
  }
  return static_cast<ssize_t>(done);
}

// Only the top layer is synced, since the parents are open read-only. The shared lock makes the
// flush wait for a write in progress.
int ImageChainBackend::Flush() {
  std::shared_lock<std::shared_mutex> read(lock_);
  return ::fdatasync(layers_[0].fd) == 0 ? 0 : -errno;
}

// Offsets are relative to the window: with offset_ at 1048576, a read at 4096 reaches the inner
// backend at 1052672. The size is cut at length_ first, so a request can't run into what lies
// behind the window.
ssize_t WindowBackend::Read(uint8_t* buffer, size_t size, int64_t offset) {
  if (offset < 0) return -EINVAL;
  if (offset >= length_) return 0;
  size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length_ - offset));
  return inner_->Read(buffer, size, offset_ + offset);
}

ssize_t WindowBackend::Write(const uint8_t* data, size_t size, int64_t offset) {
  if (offset < 0) return -EINVAL;
  if (offset >= length_) return size == 0 ? 0 : -ENOSPC;
  size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length_ - offset));
  return inner_->Write(data, size, offset_ + offset);
}

}  // namespace platform::filter
