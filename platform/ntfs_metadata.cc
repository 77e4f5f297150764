/*
 * Reads NTFS volume figures, the cluster bitmap, file run lists and folder entries from a raw
 * image or device through The Sleuth Kit. Each reading function works on an open NtfsVolume and
 * turns library failures into the last error through Fail. Volume, bitmap and run queries open
 * their own and drop it on return. Stat and list queries go through WithVolume, which can reuse a
 * file system from a small process-wide list under a mutex. ForgetNtfsVolumes empties that list
 * under the same mutex.
 */
#include "platform/ntfs_metadata.h"

#include <tsk/libtsk.h>
// After libtsk.h, whose types it uses.
#include <tsk/fs/tsk_ntfs.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>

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

// An NTFS file system opened on a backing; empty on failure (last error set).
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

 private:
  // Declared first so the file system closes before its image.
  std::unique_ptr<TSK_IMG_INFO, ImgCloser> img_;
  std::unique_ptr<TSK_FS_INFO, FsCloser> fs_;
};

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

bool ReadNtfsFileRuns(const std::string& backing, int64_t offset, std::u16string_view path,
                      std::vector<NtfsRun>* runs, bool* resident) {
  runs->clear();
  *resident = false;
  NtfsVolume volume(backing, offset);
  if (!volume.ok()) return false;
  std::string tsk_path = ToUtf8(path);
  for (char& c : tsk_path) {
    if (c == '\\') c = '/';
  }
  // The library wants absolute paths with forward slashes: "dir\file" becomes "/dir/file".
  if (tsk_path.empty() || tsk_path[0] != '/') tsk_path.insert(tsk_path.begin(), '/');
  FileHolder file(tsk_fs_file_open(volume.fs(), nullptr, tsk_path.c_str()));
  if (!file) {
    tsk_error_reset();
    return Fail(ERROR_FILE_NOT_FOUND);
  }
  const TSK_FS_ATTR* attr = tsk_fs_file_attr_get(file.get());
  if (attr == nullptr) {
    // This path reports success, so the error left by the lookup must not linger in the library's
    // state.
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
    // Sparse and filler runs have no cluster address to report. A sparse run of 16 clusters at
    // file cluster 32 becomes vcn 32, length 16, lcn -1.
    r.lcn = (run->flags & (TSK_FS_ATTR_RUN_FLAG_SPARSE | TSK_FS_ATTR_RUN_FLAG_FILLER)) != 0
                ? -1
                : static_cast<int64_t>(run->addr);
    runs->push_back(r);
  }
  return true;
}

namespace {

// Also strips trailing separators, which StatNtfsFile needs to find the last component: "a\b\"
// becomes "/a/b". The root stays "/".
std::string TskPath(std::u16string_view path) {
  std::string tsk_path = ToUtf8(path);
  for (char& c : tsk_path) {
    if (c == '\\') c = '/';
  }
  if (tsk_path.empty() || tsk_path[0] != '/') tsk_path.insert(tsk_path.begin(), '/');
  while (tsk_path.size() > 1 && tsk_path.back() == '/') tsk_path.pop_back();
  return tsk_path;
}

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
bool WithVolume(const std::string& backing, int64_t offset, std::u16string_view copy_id,
                Use use) {
  if (copy_id.empty()) {
    NtfsVolume volume(backing, offset);
    if (!volume.ok()) return false;
    return use(volume);
  }
  // Held until |use| returns. The mutex is not recursive, so |use| must not call ForgetNtfsVolumes
  // or start another kept lookup.
  std::lock_guard<std::mutex> guard(Kept().lock);
  std::vector<KeptVolume>& kept = Kept().volumes;
  auto it = std::find_if(kept.begin(), kept.end(), [&](const KeptVolume& k) {
    return k.backing == backing && k.offset == offset && k.copy_id == copy_id;
  });
  if (it == kept.end()) {
    auto volume = std::make_unique<NtfsVolume>(backing, offset);
    if (!volume->ok()) return false;  // not kept: a later call tries again
    // Runs only after the new volume has opened, so a failed open evicts nothing. A hit does not
    // reorder the list: the entry opened longest ago goes first, however recently it was used.
    if (kept.size() >= kKeptVolumes) kept.erase(kept.begin());
    kept.push_back(KeptVolume{backing, offset, std::u16string(copy_id), std::move(volume)});
    // The erase and push_back invalidate the earlier iterator.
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

bool StatNtfsFile(const std::string& backing, int64_t offset, std::u16string_view path,
                  NtfsEntry* entry, std::u16string_view copy_id) {
  return WithVolume(backing, offset, copy_id, [&](const NtfsVolume& volume) {
    const std::string tsk_path = TskPath(path);
    FileHolder file(tsk_fs_file_open(volume.fs(), nullptr, tsk_path.c_str()));
    if (!file || file->meta == nullptr) {
      tsk_error_reset();
      return Fail(ERROR_FILE_NOT_FOUND);
    }
    *entry = NtfsEntry{};
    // TskPath guarantees a leading slash, so rfind succeeds. The name is the caller's spelling,
    // not the index's, and is empty for the root.
    const size_t slash = tsk_path.rfind('/');
    entry->name = FromUtf8(tsk_path.substr(slash + 1));
    FillEntry(file.get(), entry);
    return true;
  });
}

bool ListNtfsFolder(const std::string& backing, int64_t offset, std::u16string_view path,
                    std::vector<NtfsEntry>* entries, std::u16string_view copy_id) {
  // Cleared before the volume is opened, so a failed call leaves no stale entries.
  entries->clear();
  return WithVolume(backing, offset, copy_id, [&](const NtfsVolume& volume) {
    const std::string tsk_path = TskPath(path);
    // A plain pointer without a holder: any return added after this check must close it first.
    TSK_FS_DIR* dir = tsk_fs_dir_open(volume.fs(), tsk_path.c_str());
    if (dir == nullptr) {
      tsk_error_reset();
      return Fail(ERROR_PATH_NOT_FOUND);
    }
    const size_t n = tsk_fs_dir_getsize(dir);
    for (size_t i = 0; i < n; ++i) {
      FileHolder file(tsk_fs_dir_get(dir, i));
      if (!file || file->name == nullptr || file->name->name == nullptr) continue;
      // The library also reports deleted names it finds in the index; only allocated ones belong
      // in a listing.
      if ((file->name->flags & TSK_FS_NAME_FLAG_ALLOC) == 0) continue;
      const std::string name = file->name->name;
      if (name == "." || name == "..") continue;
      // The file system's own files ($MFT ...) are not listed.
      if (name[0] == '$' && file->name->meta_addr < 24) continue;
      NtfsEntry entry;
      entry.name = FromUtf8(name);
      FillEntry(file.get(), &entry);
      entries->push_back(std::move(entry));
    }
    tsk_fs_dir_close(dir);
    // Entries skipped in the loop may have left a library error behind, though the listing
    // succeeds.
    tsk_error_reset();
    return true;
  });
}

}  // namespace platform::internal
