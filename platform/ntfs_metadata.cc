#include "platform/ntfs_metadata.h"

#include <tsk/libtsk.h>
// After libtsk.h, whose types it uses.
#include <tsk/fs/tsk_ntfs.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/error.h"
#include "platform/text.h"

namespace platform::internal {
namespace {

// unique_ptr skips its deleter for a null pointer, so a failed open needs no check in these
// closers.
struct ImgCloser {
  void operator()(TSK_IMG_INFO* img) const { tsk_img_close(img); }
};
struct FsCloser {
  void operator()(TSK_FS_INFO* fs) const { tsk_fs_close(fs); }
};
struct FileCloser {
  void operator()(TSK_FS_FILE* file) const { tsk_fs_file_close(file); }
};
using FileHolder = std::unique_ptr<TSK_FS_FILE, FileCloser>;

// NTFS fixes the record numbers of its own files, so they are opened by number with no path
// lookup.
constexpr TSK_INUM_T kBitmapRecord = 6;  // $Bitmap
constexpr TSK_INUM_T kMftRecord = 0;     // $MFT

constexpr TSK_INUM_T kUpCaseRecord = 10;  // $UpCase

// The NTFS index layout of a folder's $I30 ($INDEX_ROOT, $INDEX_ALLOCATION
// records and their entries), by offset.
constexpr size_t kRootIndexRecordSize = 8;  // in $INDEX_ROOT: bytes per index record
constexpr size_t kRootNodeHeader = 16;      // in $INDEX_ROOT: the node header
constexpr size_t kRecordUpdateOffset = 4;   // in an INDX record: update sequence offset
constexpr size_t kRecordUpdateCount = 6;    //   and its count (sectors + 1)
constexpr size_t kRecordNodeHeader = 24;    //   the node header
constexpr size_t kNodeFirstEntry = 0;       // in a node header: first entry, from the header
constexpr size_t kNodeEntriesEnd = 4;       //   end of the entries, from the header
constexpr size_t kEntryLength = 8;          // in an entry: its length
constexpr size_t kEntryKeyLength = 10;      //   the key's length
constexpr size_t kEntryFlags = 12;          //   flags
constexpr size_t kEntryKey = 16;            //   the key: a $FILE_NAME
constexpr size_t kNameLength = 64;          // in a $FILE_NAME: name length (units)
constexpr size_t kNameSpace = 65;           //   namespace
constexpr size_t kName = 66;                //   the name, UTF-16LE
constexpr uint8_t kEntryHasChild = 0x01;
constexpr uint8_t kEntryLast = 0x02;
constexpr uint8_t kNameSpaceDos = 2;  // a short name beside a long one: not looked up
constexpr size_t kFixupBlock = 512;
constexpr int kDeepestIndex = 16;
constexpr int kMostIndexNodes = 4096;

// A name of a file or folder in an NTFS index, resolved: its record number.
struct IndexHit {
  TSK_INUM_T record = 0;
  bool exact = false;  // same case
};

// A folder's listing kept for a shadow copy: its entries and their records.
struct FolderListing {
  std::vector<NtfsEntry> entries;
  std::vector<TSK_INUM_T> records;
};

// An NTFS file system opened on a backing; empty on failure (last error set).
// Keeps what it has looked up by name (record numbers of paths, listings of
// folders): for a shadow copy, whose bytes never change, they stay right.
class NtfsVolume {
 public:
  // A constructor cannot return false, so failure shows as a null fs_. Callers must test ok()
  // before using fs() or ntfs(), and the last error is already set by then.
  NtfsVolume(const std::string& backing, int64_t offset) {
    img_.reset(tsk_img_open_utf8_sing(backing.c_str(), TSK_IMG_TYPE_RAW, 512));
    if (!img_) {
      tsk_error_reset();
      Fail(ERROR_FILE_NOT_FOUND);
      return;
    }
    // The type is given rather than detected: ntfs() casts the result and relies on it being NTFS.
    fs_.reset(tsk_fs_open_img(img_.get(), offset, TSK_FS_TYPE_NTFS));
    if (!fs_) {
      tsk_error_reset();
      Fail(ERROR_INVALID_FUNCTION);
    }
  }
  [[nodiscard]] bool ok() const { return fs_ != nullptr; }
  [[nodiscard]] TSK_FS_INFO* fs() const { return fs_.get(); }
  // Valid because NTFS_INFO starts with its TSK_FS_INFO, so both share one address.
  [[nodiscard]] NTFS_INFO* ntfs() const { return reinterpret_cast<NTFS_INFO*>(fs_.get()); }

  // The record of the file or folder at |path| (from the root, '\' or '/'
  // separated, any case), found through the folders' indexes one name at a
  // time (never by listing a folder); false (ERROR_FILE_NOT_FOUND) when
  // there is none.
  bool Resolve(std::u16string_view path, TSK_INUM_T* record);
  // The listing of the folder at |path|; null (last error set) when there is none.
  const FolderListing* Listing(std::u16string_view path);
  // The entry |name| of a folder listed before, or null.
  const NtfsEntry* Listed(std::u16string_view folder, std::u16string_view name,
                          TSK_INUM_T* record) const;

 private:
  // What a walk of an index does at an entry (its name: |units| UTF-16LE
  // units at |name|): < 0 the entries sought lie before it (its child node
  // is walked, the node left), 0 it is one of them (its child walked, it
  // reported, the walk goes on), > 0 they lie after it.
  using Order = std::function<int(const uint8_t* name, size_t units)>;
  // An entry found: its $FILE_NAME key and its file record.
  using Report = std::function<void(const uint8_t* key, TSK_INUM_T record)>;
  // Walks the $I30 index of folder |folder| in its order.
  bool WalkIndex(TSK_INUM_T folder, const Order& order, const Report& report);
  bool LookUp(TSK_INUM_T folder, std::u16string_view name, TSK_INUM_T* record);
  void Walk(const TSK_FS_ATTR* allocation, uint32_t record_size, const uint8_t* node, size_t begin,
            size_t end, int depth, int* nodes, const Order& order, const Report& report);
  [[nodiscard]] int Compare(std::u16string_view a, const uint8_t* b, size_t b_units) const;
  [[nodiscard]] char16_t Upper(char16_t c) const {
    if (upcase_.size() == 0x10000) return upcase_[c];
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
  }
  void LoadUpCase();

  // Declared first so the file system closes before its image.
  std::unique_ptr<TSK_IMG_INFO, ImgCloser> img_;
  std::unique_ptr<TSK_FS_INFO, FsCloser> fs_;
  bool upcase_loaded_ = false;
  std::vector<char16_t> upcase_;
  std::map<std::u16string, TSK_INUM_T> records_;      // upper-cased path -> record
  std::map<std::u16string, FolderListing> listings_;  // upper-cased folder path -> listing
};

// A path's components, '\' or '/' separated.
std::vector<std::u16string_view> Components(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == u'\\' || path[i] == u'/') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// "\A\B" for the components given, upper-cased: the key of the caches.
std::u16string PathKey(const std::vector<std::u16string_view>& parts, size_t count) {
  std::u16string key;
  for (size_t i = 0; i < count; ++i) {
    key += u'\\';
    key += ToUpper(parts[i]);
  }
  return key;
}

void NtfsVolume::LoadUpCase() {
  upcase_loaded_ = true;
  FileHolder file(tsk_fs_file_open_meta(fs(), nullptr, kUpCaseRecord));
  std::vector<uint8_t> bytes(0x20000);
  if (!file || tsk_fs_file_read(file.get(), 0, reinterpret_cast<char*>(bytes.data()), bytes.size(),
                                TSK_FS_FILE_READ_FLAG_NONE) != static_cast<ssize_t>(bytes.size())) {
    tsk_error_reset();
    return;  // ASCII folding only
  }
  upcase_.resize(0x10000);
  for (size_t i = 0; i < upcase_.size(); ++i) upcase_[i] = LoadLittleEndian16(&bytes[2 * i]);
}

// The order of an NTFS file-name index: upper-cased units, then length.
int NtfsVolume::Compare(std::u16string_view a, const uint8_t* b, size_t b_units) const {
  const size_t n = std::min(a.size(), b_units);
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = Upper(a[i]);
    const char16_t y = Upper(static_cast<char16_t>(LoadLittleEndian16(b + 2 * i)));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b_units) return 0;
  return a.size() < b_units ? -1 : 1;
}

// Walks one index node's entries [begin, end) of |node| as |order| leads,
// into the child nodes before the entries it stops at or reports.
void NtfsVolume::Walk(const TSK_FS_ATTR* allocation, uint32_t record_size, const uint8_t* node,
                      size_t begin, size_t end, int depth, int* nodes, const Order& order,
                      const Report& report) {
  auto child = [&](const uint8_t* entry, size_t length) {
    if (allocation == nullptr || depth >= kDeepestIndex || ++*nodes > kMostIndexNodes) return;
    const uint64_t vcn = LoadLittleEndian64(entry + length - 8);
    const uint64_t unit = record_size >= fs()->block_size ? fs()->block_size : kFixupBlock;
    std::vector<uint8_t> record(record_size);
    if (tsk_fs_attr_read(allocation, static_cast<TSK_OFF_T>(vcn * unit),
                         reinterpret_cast<char*>(record.data()), record.size(),
                         TSK_FS_FILE_READ_FLAG_NONE) != static_cast<ssize_t>(record.size())) {
      tsk_error_reset();
      return;
    }
    if (std::memcmp(record.data(), "INDX", 4) != 0) return;
    // The update sequence: the last two bytes of each 512 come from its array.
    const size_t fixups = LoadLittleEndian16(&record[kRecordUpdateOffset]);
    const size_t count = LoadLittleEndian16(&record[kRecordUpdateCount]);
    if (count == 0 || fixups + 2 * count > record.size()) return;
    for (size_t i = 1; i < count && i * kFixupBlock <= record.size(); ++i) {
      uint8_t* tail = &record[i * kFixupBlock - 2];
      if (std::memcmp(tail, &record[fixups], 2) != 0) return;  // torn record
      std::memcpy(tail, &record[fixups + 2 * i], 2);
    }
    const size_t header = kRecordNodeHeader;
    const size_t first = header + LoadLittleEndian32(&record[header + kNodeFirstEntry]);
    const size_t last = header + LoadLittleEndian32(&record[header + kNodeEntriesEnd]);
    if (first > last || last > record.size()) return;
    Walk(allocation, record_size, record.data(), first, last, depth + 1, nodes, order, report);
  };
  for (size_t at = begin; at + kEntryKey <= end;) {
    const uint8_t* entry = node + at;
    const size_t length = LoadLittleEndian16(entry + kEntryLength);
    const uint8_t flags = entry[kEntryFlags];
    if (length < kEntryKey || at + length > end) return;  // damaged: nothing more here
    const bool has_child = (flags & kEntryHasChild) != 0 && length >= kEntryKey + 8;
    if ((flags & kEntryLast) != 0) {
      if (has_child) child(entry, length);
      return;
    }
    const size_t key_length = LoadLittleEndian16(entry + kEntryKeyLength);
    if (key_length < kName || kEntryKey + key_length > length) return;
    const uint8_t* key = entry + kEntryKey;
    const size_t units = key[kNameLength];
    if (kName + 2 * units > key_length) return;
    const int where = order(key + kName, units);
    if (where < 0) {
      if (has_child) child(entry, length);
      return;
    }
    if (where == 0) {
      if (has_child) child(entry, length);
      if (key[kNameSpace] != kNameSpaceDos) {
        report(key, static_cast<TSK_INUM_T>(LoadLittleEndian64(entry) & 0xFFFFFFFFFFFFULL));
      }
    }
    at += length;
  }
}

bool NtfsVolume::WalkIndex(TSK_INUM_T folder, const Order& order, const Report& report) {
  if (!upcase_loaded_) LoadUpCase();
  FileHolder file(tsk_fs_file_open_meta(fs(), nullptr, folder));
  if (!file || file->meta == nullptr || file->meta->type != TSK_FS_META_TYPE_DIR) {
    tsk_error_reset();
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  const TSK_FS_ATTR* root = nullptr;
  const TSK_FS_ATTR* allocation = nullptr;
  const int count = tsk_fs_file_attr_getsize(file.get());
  for (int i = 0; i < count; ++i) {
    const TSK_FS_ATTR* attr = tsk_fs_file_attr_get_idx(file.get(), i);
    if (attr == nullptr || attr->name == nullptr || std::strcmp(attr->name, "$I30") != 0) continue;
    if (attr->type == TSK_FS_ATTR_TYPE_NTFS_IDXROOT) root = attr;
    if (attr->type == TSK_FS_ATTR_TYPE_NTFS_IDXALLOC) allocation = attr;
  }
  tsk_error_reset();
  if (root == nullptr || (root->flags & TSK_FS_ATTR_RES) == 0 || root->rd.buf == nullptr ||
      root->size < static_cast<TSK_OFF_T>(kRootNodeHeader + 16)) {
    return Fail(ERROR_READ_FAULT);
  }
  const uint8_t* bytes = root->rd.buf;
  const size_t size = static_cast<size_t>(root->size);
  const uint32_t record_size = LoadLittleEndian32(bytes + kRootIndexRecordSize);
  const size_t first =
      kRootNodeHeader + LoadLittleEndian32(bytes + kRootNodeHeader + kNodeFirstEntry);
  const size_t last =
      kRootNodeHeader + LoadLittleEndian32(bytes + kRootNodeHeader + kNodeEntriesEnd);
  if (first > last || last > size || record_size < kFixupBlock || record_size > (1u << 16)) {
    return Fail(ERROR_READ_FAULT);
  }
  int nodes = 0;
  Walk(allocation, record_size, bytes, first, last, 0, &nodes, order, report);
  return true;
}

bool NtfsVolume::LookUp(TSK_INUM_T folder, std::u16string_view name, TSK_INUM_T* record) {
  std::optional<IndexHit> hit;
  const bool walked = WalkIndex(
      folder, [&](const uint8_t* key_name, size_t units) { return Compare(name, key_name, units); },
      [&](const uint8_t* key, TSK_INUM_T found) {
        const size_t units = key[kNameLength];
        bool exact = units == name.size();
        for (size_t i = 0; i < units && exact; ++i) {
          exact = name[i] == static_cast<char16_t>(LoadLittleEndian16(key + kName + 2 * i));
        }
        if (!hit.has_value() || (exact && !hit->exact)) hit = IndexHit{found, exact};
      });
  if (!walked || !hit) return Fail(ERROR_FILE_NOT_FOUND);
  *record = hit->record;
  return true;
}

bool NtfsVolume::Resolve(std::u16string_view path, TSK_INUM_T* record) {
  const std::vector<std::u16string_view> parts = Components(path);
  TSK_INUM_T current = fs()->root_inum;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::u16string key = PathKey(parts, i + 1);
    if (auto it = records_.find(key); it != records_.end()) {
      current = it->second;
      continue;
    }
    TSK_INUM_T found = 0;
    if (Listed(PathKey(parts, i), parts[i], &found) == nullptr &&
        !LookUp(current, parts[i], &found)) {
      return Fail(i + 1 == parts.size() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    }
    records_.emplace(key, found);
    current = found;
  }
  *record = current;
  return true;
}

const NtfsEntry* NtfsVolume::Listed(std::u16string_view folder, std::u16string_view name,
                                    TSK_INUM_T* record) const {
  const auto it = listings_.find(ToUpper(folder));
  if (it == listings_.end()) return nullptr;
  const FolderListing& listing = it->second;
  const NtfsEntry* found = nullptr;
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    const NtfsEntry& e = listing.entries[i];
    if (e.name == name || (found == nullptr && EqualsIgnoreCase(e.name, name))) {
      found = &e;
      *record = listing.records[i];
      if (e.name == name) break;
    }
  }
  return found;
}

// Loads the whole of $Bitmap into memory. On a failed read |bitmap| has already been resized, so
// its contents mean nothing when this returns false.
bool ReadBitmap(const NtfsVolume& volume, std::vector<uint8_t>* bitmap) {
  FileHolder file(tsk_fs_file_open_meta(volume.fs(), nullptr, kBitmapRecord));
  if (!file || file->meta == nullptr || file->meta->size <= 0) {
    tsk_error_reset();
    return Fail(ERROR_READ_FAULT);
  }
  bitmap->assign(static_cast<size_t>(file->meta->size), 0);
  const ssize_t n = tsk_fs_file_read(file.get(), 0, reinterpret_cast<char*>(bitmap->data()),
                                     bitmap->size(), TSK_FS_FILE_READ_FLAG_NONE);
  // A short read fails just as -1 does. Otherwise the zero-filled tail would pass for free
  // clusters.
  if (n != static_cast<ssize_t>(bitmap->size())) {
    tsk_error_reset();
    return Fail(ERROR_READ_FAULT);
  }
  return true;
}

}  // namespace

// Gathers everything in a local and copies it out last, so *data is untouched on failure.
bool ReadNtfsVolumeData(const std::string& backing, int64_t offset, NtfsVolumeData* data) {
  NtfsVolume volume(backing, offset);
  if (!volume.ok()) return false;
  const NTFS_INFO* ntfs = volume.ntfs();
  const ntfs_sb* sb = ntfs->fs;
  std::vector<uint8_t> bitmap;
  if (!ReadBitmap(volume, &bitmap)) return false;

  NtfsVolumeData d;
  // Boot sector fields are raw little-endian bytes, hence the explicit loads here and below.
  d.volume_serial_number = static_cast<int64_t>(LoadLittleEndian64(sb->serial));
  d.number_sectors = static_cast<int64_t>(LoadLittleEndian64(sb->vol_size_s));
  d.total_clusters = static_cast<int64_t>(volume.fs()->block_count);
  int64_t used = 0;
  // Whole bytes are counted at once and the last few clusters bit by bit. With 20 clusters, bytes
  // 0 and 1 cover clusters 0 to 15, and the second loop tests bits 0 to 3 of byte 2. Its padding
  // bits 4 to 7 are set and would otherwise count as used.
  const int64_t whole_bytes = std::min<int64_t>(d.total_clusters / 8, bitmap.size());
  for (int64_t i = 0; i < whole_bytes; ++i) used += std::popcount(bitmap[static_cast<size_t>(i)]);
  for (int64_t c = whole_bytes * 8; c < d.total_clusters && c / 8 < int64_t(bitmap.size()); ++c) {
    used += (bitmap[static_cast<size_t>(c / 8)] >> (c % 8)) & 1;
  }
  d.free_clusters = d.total_clusters - used;
  d.total_reserved = 0;
  d.bytes_per_sector = ntfs->ssize_b;
  d.bytes_per_cluster = ntfs->csize_b;
  d.bytes_per_file_record_segment = ntfs->mft_rsize_b;
  // Integer division gives 0 when a record is smaller than a cluster: 1024 / 4096 is 0, while 4096
  // / 4096 is 1.
  d.clusters_per_file_record_segment = ntfs->csize_b == 0 ? 0 : ntfs->mft_rsize_b / ntfs->csize_b;
  d.mft_start_lcn = static_cast<int64_t>(LoadLittleEndian64(sb->mft_clust));
  d.mft2_start_lcn = static_cast<int64_t>(LoadLittleEndian64(sb->mftm_clust));

  FileHolder mft(tsk_fs_file_open_meta(volume.fs(), nullptr, kMftRecord));
  const TSK_FS_ATTR* mft_data = mft ? tsk_fs_file_attr_get(mft.get()) : nullptr;
  if (mft_data == nullptr) {
    tsk_error_reset();
    return Fail(ERROR_READ_FAULT);
  }
  // The initialised length exists only for non-resident data; resident data is valid over its full
  // size.
  d.mft_valid_data_length = (mft_data->flags & TSK_FS_ATTR_NONRES) != 0
                                ? static_cast<int64_t>(mft_data->nrd.initsize)
                                : static_cast<int64_t>(mft_data->size);
  // The zone Windows keeps free for the MFT to grow into: from the MFT's
  // start, an eighth of the volume (its default reservation).
  d.mft_zone_start = d.mft_start_lcn;
  // Clipped to the volume's end. With 80000 clusters, an MFT at 10000 gives a zone end of 20000,
  // and one at 75000 gives 80000 rather than 85000.
  d.mft_zone_end = std::min(d.total_clusters, d.mft_start_lcn + d.total_clusters / 8);
  *data = d;
  return true;
}

bool ReadNtfsClusterBitmap(const std::string& backing, int64_t offset, std::vector<uint8_t>* bitmap,
                           int64_t* total_clusters) {
  NtfsVolume volume(backing, offset);
  if (!volume.ok()) return false;
  if (!ReadBitmap(volume, bitmap)) return false;
  *total_clusters = static_cast<int64_t>(volume.fs()->block_count);
  // Callers may index a bit for each cluster, so a bitmap that is too short is an error: 100
  // clusters need 13 bytes, as 12 hold only 96 bits.
  if (static_cast<int64_t>(bitmap->size()) * 8 < *total_clusters) return Fail(ERROR_READ_FAULT);
  return true;
}

namespace {

// Shifts the Unix epoch to 1601 and counts in 100 ns ticks: 1 second and 500 ns gives
// 116444736010000005.
uint64_t FileTimeOf(time_t seconds, uint32_t nanoseconds) {
  return static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL + nanoseconds / 100;
}

// Fills what the file's metadata tells (|name| is the caller's).
void FillEntry(TSK_FS_FILE* file, NtfsEntry* entry) {
  // Without metadata the entry keeps its defaults, so a listing can still show the name.
  const TSK_FS_META* meta = file->meta;
  if (meta == nullptr) return;
  entry->size = meta->type == TSK_FS_META_TYPE_DIR ? 0 : static_cast<uint64_t>(meta->size);
  entry->creation_time = FileTimeOf(meta->crtime, meta->crtime_nano);
  entry->last_access_time = FileTimeOf(meta->atime, meta->atime_nano);
  entry->last_write_time = FileTimeOf(meta->mtime, meta->mtime_nano);
  uint32_t attributes = 0;
  // The attribute word follows four 8-byte times, so it sits at offset 32 and the buffer must hold
  // at least 36 bytes.
  const TSK_FS_ATTR* si = tsk_fs_file_attr_get_type(file, TSK_FS_ATTR_TYPE_NTFS_SI, 0, 0);
  if (si != nullptr && (si->flags & TSK_FS_ATTR_RES) != 0 && si->rd.buf != nullptr &&
      si->size >= 36) {
    attributes = LoadLittleEndian32(si->rd.buf + 32);
  }
  tsk_error_reset();
  // The index's own bit for folders (0x10000000) is the directory bit here.
  attributes &= 0xFFFF;
  // The record's type decides, whatever the stored bits say: a folder stored as 0x10000020 is
  // masked to 0x20 and ends as 0x30.
  if (meta->type == TSK_FS_META_TYPE_DIR) attributes |= 0x10;  // FILE_ATTRIBUTE_DIRECTORY
  if (attributes == 0) attributes = 0x80;                      // FILE_ATTRIBUTE_NORMAL
  entry->attributes = attributes;
}

// The file systems of shadow copies kept open between calls (see
// StatNtfsFile): a few, the newest last. The lock is held over each use, as
// an opened file system is not safe to share between threads.
struct KeptVolume {
  // Backing, offset and copy id together form the key WithVolume matches on.
  std::string backing;
  int64_t offset = 0;
  std::u16string copy_id;
  std::unique_ptr<NtfsVolume> volume;
};
constexpr size_t kKeptVolumes = 4;
struct KeptState {
  std::mutex lock;
  std::vector<KeptVolume> volumes;
};
KeptState& Kept() {
  // Never deleted, so no destructor runs at exit while another thread may still hold the lock.
  static auto* state = new KeptState();
  return *state;
}

// Runs |use| on the file system of |backing| at |offset|: a kept one for a
// shadow copy (|copy_id| non-empty), else one opened for this call alone.
template <typename Use>
bool WithVolume(const std::string& backing, int64_t offset, std::u16string_view copy_id, Use use) {
  if (copy_id.empty()) {
    NtfsVolume volume(backing, offset);
    if (!volume.ok()) return false;
    return use(volume);
  }
  std::lock_guard<std::mutex> guard(Kept().lock);
  std::vector<KeptVolume>& kept = Kept().volumes;
  auto it = std::find_if(kept.begin(), kept.end(), [&](const KeptVolume& k) {
    return k.backing == backing && k.offset == offset && k.copy_id == copy_id;
  });
  if (it == kept.end()) {
    auto volume = std::make_unique<NtfsVolume>(backing, offset);
    if (!volume->ok()) return false;  // not kept: a later call tries again
    if (kept.size() >= kKeptVolumes) kept.erase(kept.begin());
    kept.push_back(KeptVolume{backing, offset, std::u16string(copy_id), std::move(volume)});
    it = kept.end() - 1;
  }
  return use(*it->volume);
}

}  // namespace

// Taking the lock waits for a running stat or list on a kept volume, so none is closed in mid-use.
void ForgetNtfsVolumes(const std::string& backing) {
  std::lock_guard<std::mutex> guard(Kept().lock);
  std::erase_if(Kept().volumes,
                [&](const KeptVolume& k) { return backing.empty() || k.backing == backing; });
}

bool ReadNtfsFileRuns(const std::string& backing, int64_t offset, std::u16string_view path,
                      std::vector<NtfsRun>* runs, bool* resident, std::u16string_view copy_id) {
  runs->clear();
  *resident = false;
  return WithVolume(backing, offset, copy_id, [&](NtfsVolume& volume) {
    TSK_INUM_T record = 0;
    if (!volume.Resolve(path, &record)) return Fail(ERROR_FILE_NOT_FOUND);
    FileHolder file(tsk_fs_file_open_meta(volume.fs(), nullptr, record));
    if (!file || file->meta == nullptr) {
      tsk_error_reset();
      return Fail(ERROR_FILE_NOT_FOUND);
    }
    const TSK_FS_ATTR* attr = tsk_fs_file_attr_get(file.get());
    if (attr == nullptr) {
      tsk_error_reset();
      *resident = true;  // no data stream: nothing allocated
      return true;
    }
    if ((attr->flags & TSK_FS_ATTR_NONRES) == 0) {
      *resident = true;
      return true;
    }
    for (const TSK_FS_ATTR_RUN* run = attr->nrd.run; run != nullptr; run = run->next) {
      if (run->len == 0) continue;
      NtfsRun r;
      r.vcn = static_cast<int64_t>(run->offset);
      r.length = static_cast<int64_t>(run->len);
      r.lcn = (run->flags & (TSK_FS_ATTR_RUN_FLAG_SPARSE | TSK_FS_ATTR_RUN_FLAG_FILLER)) != 0
                  ? -1
                  : static_cast<int64_t>(run->addr);
      runs->push_back(r);
    }
    return true;
  });
}

bool StatNtfsFile(const std::string& backing, int64_t offset, std::u16string_view path,
                  NtfsEntry* entry, std::u16string_view copy_id) {
  return WithVolume(backing, offset, copy_id, [&](NtfsVolume& volume) {
    const std::vector<std::u16string_view> parts = Components(path);
    const std::u16string_view name = parts.empty() ? std::u16string_view() : parts.back();
    // A folder listed before answers for its files.
    TSK_INUM_T record = 0;
    if (!parts.empty()) {
      if (const NtfsEntry* listed =
              volume.Listed(PathKey(parts, parts.size() - 1), name, &record)) {
        *entry = *listed;
        entry->name = std::u16string(name);
        return true;
      }
    }
    if (!volume.Resolve(path, &record)) return Fail(ERROR_FILE_NOT_FOUND);
    FileHolder file(tsk_fs_file_open_meta(volume.fs(), nullptr, record));
    if (!file || file->meta == nullptr) {
      tsk_error_reset();
      return Fail(ERROR_FILE_NOT_FOUND);
    }
    *entry = NtfsEntry{};
    entry->name = std::u16string(name);
    FillEntry(file.get(), entry);
    return true;
  });
}

bool ListNtfsFolder(const std::string& backing, int64_t offset, std::u16string_view path,
                    std::vector<NtfsEntry>* entries, std::u16string_view copy_id) {
  entries->clear();
  return WithVolume(backing, offset, copy_id, [&](NtfsVolume& volume) {
    const FolderListing* listing = volume.Listing(path);
    if (listing == nullptr) return false;
    *entries = listing->entries;
    return true;
  });
}

namespace {

const FolderListing* NtfsVolume::Listing(std::u16string_view path) {
  const std::vector<std::u16string_view> parts = Components(path);
  const std::u16string key = PathKey(parts, parts.size());
  if (auto it = listings_.find(key); it != listings_.end()) return &it->second;
  TSK_INUM_T folder = 0;
  if (!Resolve(path, &folder)) {
    Fail(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  // The folder's own index, every entry in its order: neither the folder's
  // parent nor the rest of the file system is read (The Sleuth Kit's own
  // listing walks every file record of the volume once, to find orphans).
  std::vector<std::pair<std::u16string, TSK_INUM_T>> names;
  if (!WalkIndex(
          folder, [](const uint8_t*, size_t) { return 0; },
          [&](const uint8_t* entry_key, TSK_INUM_T record) {
            const size_t units = entry_key[kNameLength];
            std::u16string name(units, u'\0');
            for (size_t i = 0; i < units; ++i) {
              name[i] = static_cast<char16_t>(LoadLittleEndian16(entry_key + kName + 2 * i));
            }
            names.emplace_back(std::move(name), record);
          })) {
    Fail(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  FolderListing listing;
  for (auto& [name, record] : names) {
    // Nor "." (the root names itself), nor the file system's own files ($MFT ...).
    if (name == u"." || name == u"..") continue;
    if (!name.empty() && name[0] == u'$' && record < 24) continue;
    FileHolder file(tsk_fs_file_open_meta(fs(), nullptr, record));
    if (!file || file->meta == nullptr) {
      tsk_error_reset();
      continue;
    }
    NtfsEntry entry;
    entry.name = std::move(name);
    FillEntry(file.get(), &entry);
    listing.entries.push_back(std::move(entry));
    listing.records.push_back(record);
  }
  tsk_error_reset();
  return &listings_.emplace(key, std::move(listing)).first->second;
}

}  // namespace

}  // namespace platform::internal
