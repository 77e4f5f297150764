/*
 * Keeps the store's catalog, a profile file with the names and GUIDs of the images that a volume's
 * next image can hang from, and finishes a written image. FillFullImage checks the catalog's
 * entries, picks parent and status, writes the metadata, gives the file its final name and commits
 * the catalog last. For a full it has GenerateBaseChild move the image to the catalog folder and
 * leave an empty child in its place. CatalogFile works on single values at once, while
 * CatalogChanges gathers them for one commit. References are relative to the recovery point
 * folder, which must be the current directory.
 */
#include "engine/catalog.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/image_chain.h"
#include "engine/log.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace qvn {
namespace {

// The last component of a reference (the image's file name).
std::u16string_view FileNameOf(std::u16string_view reference) {
  // "..\Folder\C.qvn" gives "C.qvn"; a text without a backslash is returned whole.
  const size_t slash = reference.rfind(u'\\');
  return slash == std::u16string_view::npos ? reference : reference.substr(slash + 1);
}

bool Exists(std::u16string_view path) {
  return platform::GetFileAttributes(path) != platform::INVALID_FILE_ATTRIBUTES;
}

// The four sections FillFullImage reads, in this order.
constexpr std::array<std::u16string_view, 4> kReadSections = {kLastBackup, kLastIncrFullBackup,
                                                              kLastFullBackup, kBaseBackup};
// Indexes into kReadSections and the two arrays of CatalogView; the order must stay that of the
// list above.
enum SectionIndex { kLast = 0, kLastIncrFull = 1, kLastFull = 2, kBase = 3 };

// An empty name means that the section has no usable image. Its id is filled in all the same, so
// the name has to be tested before the id is used.
struct CatalogView {
  std::array<std::u16string, 4> names;
  std::array<platform::Guid, 4> ids{};
};

// The catalog's record of a new base: the Last names emptied, then type,
// length, id and name of the base.
void RecordNewBase(CatalogChanges& changes, char16_t letter, const NewBase& base,
                   int64_t volume_length) {
  // The old Last images hang from the old base and must not become parents on the new one. A
  // regular full fills the names again in the same commit; after a custom full they stay empty,
  // and the next regular run falls back to a differential.
  changes.WriteName(kLastBackup, letter, u"");
  changes.WriteName(kLastIncrFullBackup, letter, u"");
  changes.WriteName(kLastFullBackup, letter, u"");
  changes.WritePartitionType(letter, base.partition_type);
  // Stored as a positive number, which is what lets ApplyDowngradeRules accept a later
  // differential on this base.
  changes.WriteBaseLength(letter, volume_length);
  changes.WriteGuid(kBaseBackup, letter, base.id);
  changes.WriteName(kBaseBackup, letter, base.name);
}

// Flushes the current directory's names (a rename made there); false after
// the caller's line.
bool FlushCurrentFolder(std::u16string_view function) {
  // The metadata flush of a file does not cover its folder entry, so a rename is made durable
  // through the folder.
  if (platform::FlushFolder(u".")) return true;
  WriteLog(LOG_ERROR, u"%s: flush folder failed, %d: %s", std::u16string(function),
           platform::GetLastError(), platform::GetCurrentDirectory());
  return false;
}

}  // namespace

std::u16string CatalogFilePath(std::u16string_view destination, std::u16string_view computer) {
  return platform::Format(u"%s\\QVNImageBackup\\Catalog\\%s.cat", destination, computer);
}

std::u16string CatalogReference(std::u16string_view computer) {
  // Three levels up from the current directory: out of the recovery point folder, the computer's
  // folder and RecoveryPoint. It leads to the same file as CatalogFilePath, but holds only while
  // the run stands in a recovery point folder.
  return platform::Format(u"..\\..\\..\\Catalog\\%s.cat", computer);
}

std::u16string RecoveryPointRoot(std::u16string_view destination, std::u16string_view computer) {
  return platform::Format(u"%s\\QVNImageBackup\\RecoveryPoint\\%s", destination, computer);
}

std::u16string RecoveryPointFolderName(const std::tm& t) {
  // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 4 prints as 05. Fixed widths make
  // the names sort by time.
  return platform::Format(u"Backup %04u-%02u-%02u %02u%02u%02u", t.tm_year + 1900, t.tm_mon + 1,
                          t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::u16string GuidText(const platform::Guid& g) {
  // The first three fields are stored as little-endian numbers and the last eight bytes in text
  // order: bytes 33 22 11 00 print as 00112233, while 88 99 at offset 8 print as 8899.
  const uint8_t* b = g.bytes;
  return platform::Format(u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                          platform::LoadLittleEndian32(b), platform::LoadLittleEndian16(b + 4),
                          platform::LoadLittleEndian16(b + 6), b[8], b[9], b[10], b[11], b[12],
                          b[13], b[14], b[15]);
}

std::u16string BaseImageFileName(std::u16string_view computer, const platform::Guid& id) {
  // The id makes the name unique, so bases of several volumes, and an old base next to a new one,
  // can share the catalog folder.
  return platform::Format(u"%s.%s.qvn", computer, GuidText(id));
}

std::u16string CatalogKey(char16_t letter, std::u16string_view word) {
  // Letter 'C' and word "NAME" give "C_NAME"; one section can so hold the values of all volumes.
  std::u16string key(1, letter);
  key += u'_';
  key += word;
  return key;
}

std::u16string CatalogFile::ReadName(std::u16string_view section, char16_t letter) const {
  std::array<char16_t, 512> buffer{};
  const uint32_t n =
      platform::GetPrivateProfileString(section, CatalogKey(letter, u"NAME"), u"", buffer, path_);
  // The count leaves out the terminating zero. The clamp at 511 keeps the copy inside the buffer
  // whatever count comes back; a missing key gives an empty name.
  return std::u16string(buffer.data(), std::min<size_t>(n, buffer.size() - 1));
}

platform::Guid CatalogFile::ReadGuid(std::u16string_view section, char16_t letter) const {
  platform::Guid id;
  if (!platform::GetPrivateProfileStruct(section, CatalogKey(letter, u"GUID"), id.bytes, path_)) {
    // A fresh zero GUID and not |id|, which a failed read could have left half filled. The profile
    // call also fails on a wrong size or checksum, so a damaged value reads as a missing one.
    return platform::Guid{};
  }
  return id;
}

uint32_t CatalogFile::ReadIncrTimes(char16_t letter) const {
  uint8_t bytes[4] = {};
  if (!platform::GetPrivateProfileStruct(kLastBackup, CatalogKey(letter, u"INCRTIMES"), bytes,
                                         path_)) {
    // Without a readable count the series starts again at 0, as after a full.
    return 0;
  }
  return platform::LoadLittleEndian32(bytes);
}

uint8_t CatalogFile::ReadPartitionType(char16_t letter) const {
  uint8_t type[1] = {};
  if (!platform::GetPrivateProfileStruct(kBaseBackup, CatalogKey(letter, u"TYPE"), type, path_)) {
    return kDefaultPartitionType;
  }
  return type[0];
}

int64_t CatalogFile::ReadBaseLength(char16_t letter) const {
  uint8_t bytes[8] = {};
  if (!platform::GetPrivateProfileStruct(kBaseBackup, CatalogKey(letter, u"BASELENTH"), bytes,
                                         path_)) {
    // 0 equals no real volume length, so ApplyDowngradeRules answers a missing or damaged value
    // with a new full.
    return 0;
  }
  // The cast brings back the sign: -1000 is stored as its unsigned 64-bit pattern and returns as
  // -1000. The sign matters to ApplyDowngradeRules.
  return static_cast<int64_t>(platform::LoadLittleEndian64(bytes));
}

bool CatalogFile::WriteName(std::u16string_view section, char16_t letter,
                            std::u16string_view name) const {
  const std::u16string key = CatalogKey(letter, u"NAME");
  // The view need not end in a zero, hence the copy. An empty name is written as an empty value; a
  // null pointer would delete the key instead.
  const std::u16string value(name);
  return platform::WritePrivateProfileString(section, key.c_str(), value.c_str(), path_);
}

bool CatalogFile::WriteGuid(std::u16string_view section, char16_t letter,
                            const platform::Guid& id) const {
  return platform::WritePrivateProfileStruct(section, CatalogKey(letter, u"GUID"), id.bytes, path_);
}

bool CatalogFile::WriteIncrTimes(char16_t letter, uint32_t count) const {
  uint8_t bytes[4];
  platform::StoreLittleEndian32(bytes, count);
  return platform::WritePrivateProfileStruct(kLastBackup, CatalogKey(letter, u"INCRTIMES"), bytes,
                                             path_);
}

bool CatalogFile::WritePartitionType(char16_t letter, uint8_t type) const {
  const uint8_t bytes[1] = {type};
  return platform::WritePrivateProfileStruct(kBaseBackup, CatalogKey(letter, u"TYPE"), bytes,
                                             path_);
}

bool CatalogFile::WriteBaseLength(char16_t letter, int64_t length) const {
  uint8_t bytes[8];
  platform::StoreLittleEndian64(bytes, static_cast<uint64_t>(length));
  return platform::WritePrivateProfileStruct(kBaseBackup, CatalogKey(letter, u"BASELENTH"), bytes,
                                             path_);
}

// The tests go from the text to the disk. A name that does not have the form of a store reference
// is refused before any file call, so a catalog value cannot lead the run to open something
// elsewhere.
CatalogImage CheckCatalogImage(std::u16string_view name, const platform::Guid& id) {
  if (name.empty()) return CatalogImage::kEmpty;
  if (name.size() > kCatalogNameUnits || !IsImageReference(name)) {
    return CatalogImage::kNotAReference;
  }
  const uint32_t attributes = platform::GetFileAttributes(name);
  if (attributes == platform::INVALID_FILE_ATTRIBUTES) return CatalogImage::kMissing;
  if ((attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) return CatalogImage::kNotAFile;
  // Shared for deletion as well, so this short look does not block a rename or removal by another
  // process.
  platform::File file = platform::CreateFile(
      name, platform::GENERIC_READ,
      platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
      platform::OPEN_EXISTING, 0);
  FooterBytes footer{};
  // A growing VHD carries a copy of its footer at the very start of the file, so the id can be had
  // from the first bytes without seeking to the end. A shorter file is unreadable, not an image.
  uint32_t read = 0;
  if (!file || !platform::ReadFile(file, footer, &read) || read != footer.size()) {
    return CatalogImage::kUnreadable;
  }
  // The catalog records each image by name and id; a pair whose name leads
  // to an image of another id (a record cut between its two values) must not
  // be built on: a child would name one image as its parent and another's id.
  const platform::Guid found = ParseFooter(footer).unique_id;
  return std::memcmp(found.bytes, id.bytes, sizeof id.bytes) == 0 ? CatalogImage::kImage
                                                                  : CatalogImage::kOtherId;
}

std::u16string_view CatalogImageText(CatalogImage check) {
  // In the order of the enumeration.
  static constexpr std::u16string_view kTexts[] = {
      u"is an image",
      u"is empty",
      u"is not a reference of the store",
      u"is missing",
      u"is a folder",
      u"cannot be read",
      u"holds another image than its catalog GUID",
  };
  // The texts are picked by position, so a new value of the enumeration needs its text at the same
  // place; a value past the end gives "?".
  const auto i = static_cast<size_t>(check);
  return i < std::size(kTexts) ? kTexts[i] : u"?";
}

void CatalogChanges::WriteName(std::u16string_view section, char16_t letter,
                               std::u16string_view name) {
  const std::u16string key = CatalogKey(letter, u"NAME");
  const std::u16string value(name);
  // Collected in update_ and not written yet: the catalog file stays as it is until Commit, and a
  // run that gives up earlier leaves no trace in it.
  update_.WriteString(section, key.c_str(), value.c_str());
}

void CatalogChanges::WriteGuid(std::u16string_view section, char16_t letter,
                               const platform::Guid& id) {
  update_.WriteStruct(section, CatalogKey(letter, u"GUID"), id.bytes);
}

void CatalogChanges::WriteIncrTimes(char16_t letter, uint32_t count) {
  uint8_t bytes[4];
  platform::StoreLittleEndian32(bytes, count);
  update_.WriteStruct(kLastBackup, CatalogKey(letter, u"INCRTIMES"), bytes);
}

void CatalogChanges::WritePartitionType(char16_t letter, uint8_t type) {
  const uint8_t bytes[1] = {type};
  update_.WriteStruct(kBaseBackup, CatalogKey(letter, u"TYPE"), bytes);
}

void CatalogChanges::WriteBaseLength(char16_t letter, int64_t length) {
  uint8_t bytes[8];
  platform::StoreLittleEndian64(bytes, static_cast<uint64_t>(length));
  update_.WriteStruct(kBaseBackup, CatalogKey(letter, u"BASELENTH"), bytes);
}

// Turns the full image into the base and puts an empty differencing image on top of it under the
// working name. Returns 1 on success and 0 on failure. FillFullImage must have flushed and closed
// the full image before, because it is moved here. |child_id|, |base| and |child_hold| are filled
// when all files are written.
int GenerateBaseChild(std::u16string_view computer, std::u16string_view store_root,
                      const VolumeBackupInfo& info, platform::Guid* child_id,
                      std::span<uint8_t> bat, std::span<const uint8_t, kBlock0MetaSize> block0,
                      std::span<const uint8_t, kHeaderAreaSize> header_area,
                      std::span<const uint8_t, kFooterSize> footer, NewBase* base,
                      platform::File* child_hold) {
  const std::u16string working(info.ImageName.data());

  // The child's metadata from the full image's, prepared whole before anything moves.
  Footer child = ParseFooter(footer);
  HeaderArea area = ParseHeaderArea(header_area);
  // Kept before the child gets its own id below: it names the base's file, goes into the child as
  // its parent id and is recorded in the catalog.
  const platform::Guid base_id = child.unique_id;
  // The child must carry its parent's own time stamp, so this is copied before the next line adds
  // one: a base at 1000 gives a child at 1001 that names 1000 as its parent's.
  area.header.parent_time_stamp = child.time_stamp;
  child.time_stamp += 1;
  area.header.parent_unique_id = base_id;
  child.disk_type = kDiskTypeDifferencing;
  child.unique_id = platform::NewGuid();

  const std::u16string base_file = BaseImageFileName(computer, base_id);
  const std::u16string base_name = std::u16string(kCatalogReferencePrefix) + base_file;
  const std::u16string absolute =
      platform::Format(u"%s\\%s\\%s", store_root, kCatalogFolderName, base_file);
  // The parent is written in several forms: the bare file name, locators with the absolute and the
  // relative path, and the alternate path. One that does not fit ends the call while the full
  // image is still in its place.
  if (!SetParentUnicodeName(area.header, base_file) ||
      !SetParentLocators(area, absolute, base_name) ||
      !EncodePathField(base_name, area.alternate_parent_path)) {
    WriteLog(LOG_ERROR, u"GenerateBaseChild: parent path is too long: %s", absolute);
    return 0;
  }
  area.image_status = IMAGE_BASE_CHILD;
  area.source_volume_length = info.VolumeLength;
  area.source_disk_extents = info.DiskExtents;

  // A file of the base's name would be left in place and the full image kept
  // as the working file; replacing that with the empty child would lose the
  // image, so an existing name is a failure.
  if (Exists(base_name)) {
    WriteLog(LOG_ERROR, u"GenerateBaseChild: base already exists: %s", base_name);
    return 0;
  }
  // Frees the working name, which the child takes over below. From here on, the image's data lives
  // under the catalog name.
  if (!platform::MoveFile(working, base_name)) {
    WriteLog(LOG_ERROR, u"GenerateBaseChild: move base to catalog folder failed: %s, %s", working,
             base_name);
    return 0;
  }
  // The base's name must be on the disk before a child names it.
  if (!platform::FlushFolder(kCatalogReferencePrefix)) {
    WriteLog(LOG_ERROR, u"GenerateBaseChild: flush folder failed, %d: %s", platform::GetLastError(),
             std::u16string(kCatalogReferencePrefix));
    return 0;
  }

  alignas(kSector) FooterBytes footer_bytes;
  alignas(kSector) HeaderAreaBytes area_bytes;
  BuildFooter(child, footer_bytes);
  BuildHeaderArea(area, area_bytes);

  // In a VHD's table an entry of all ones is a block that is not in this file, so the child sends
  // reads of it to the base. Block 0 is the exception and gets a real big-endian sector number.
  // The buffer is the full image's own table, which has been written out by now.
  std::fill(bat.begin(), bat.end(), uint8_t{0xFF});
  platform::StoreBigEndian32(bat.data(), Block0Sector(static_cast<uint32_t>(bat.size())));

  platform::File file =
      platform::CreateFile(working, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS,
                           platform::FILE_ATTRIBUTE_SYSTEM);
  if (!file) {
    WriteLog(LOG_ERROR, u"GenerateBaseChild:CreateFile failed.");
    return 0;
  }
  // WriteHeaderFooter is handed the file standing at its first data block, past the metadata and
  // the block table.
  if (!platform::SetFilePointerEx(
          file, static_cast<int64_t>(FirstDataBlockOffset(static_cast<uint32_t>(bat.size()))),
          nullptr, platform::FILE_BEGIN)) {
    file.Close();
    WriteLog(LOG_ERROR, u"GenerateBaseChild:SetFilePointer failed.");
    return 0;
  }
  if (WriteHeaderFooter(file, area_bytes, footer_bytes, bat, block0) != 1) return 0;
  if (!platform::FlushFileBuffers(file)) {
    WriteLog(LOG_ERROR, u"GenerateBaseChild:FlushFileBuffers failed.");
    return 0;
  }
  // Held until it has its final name: a sweep of dead runs' working files
  // must not take it once it is closed.
  *child_hold = platform::HoldFile(working);
  file.Close();
  *child_id = child.unique_id;
  base->name = base_name;
  base->id = base_id;
  // Goes into the catalog so that later incremental images build their block 0 with the same
  // partition type as this base.
  base->partition_type = Block0PartitionType(block0);
  return 1;
}

// Returns 0 when the image has its final name, -2 when its bytes could not be put on the disk, and
// -1 for the rest. The order is fixed: metadata, flush, rename, folder flush, catalog. A stop at
// any point leaves a catalog that does not name an unfinished image.
int FillFullImage(VolumeBackupInfo& info, std::span<uint8_t> bat,
                  std::u16string_view catalog_path) {
  const std::u16string computer = platform::GetComputerName();
  if (computer.empty()) {
    WriteLog(LOG_ERROR, u"FillFullImage:GetComputerName failed.");
    return -1;
  }

  // The folder's place in the store gives the references: the own prefix
  // "..\<folder>\" and the store root (the directory without its last three
  // components).
  const std::u16string directory = platform::GetCurrentDirectory();
  if (directory.empty() || directory.size() > kPathFieldUnits) {
    WriteLog(LOG_ERROR, u"FillFullImage:GetCurrentDirectory failed.");
    return -1;
  }
  // The last three backslashes: before the folder, the computer and "RecoveryPoint".
  std::array<size_t, 3> slashes{};
  // For "D:\QVNImageBackup\RecoveryPoint\PC\Folder" the three finds are the backslashes before
  // "Folder", "PC" and "RecoveryPoint". This gives the own prefix "..\Folder\" and the store root
  // "D:\QVNImageBackup". A path with fewer components is no recovery point folder and ends the
  // run.
  size_t from = directory.size();
  for (size_t& slash : slashes) {
    // At position 0, from - 1 would wrap round and search the whole text again, so the search ends
    // there.
    slash = from == 0 ? std::u16string::npos : directory.rfind(u'\\', from - 1);
    if (slash == std::u16string::npos) {
      WriteLog(LOG_ERROR, u"FillFullImage: current directory isn't a recovery point folder: %s",
               directory);
      return -1;
    }
    from = slash;
  }
  const size_t folder_start = slashes[0];
  const size_t cut = slashes[2];
  const std::u16string own_prefix = u".." + directory.substr(folder_start) + u"\\";
  const std::u16string store_root = directory.substr(0, cut);

  const char16_t letter = info.ImageName[0];
  const std::u16string working(info.ImageName.data());
  const std::u16string final_name = std::u16string(1, letter) + u".qvn";
  const std::u16string own_name = own_prefix + final_name;
  // A longer name would be refused by CheckCatalogImage when the next run reads it back. Custom
  // images are not entered under their own name, so the limit does not concern them.
  if (!info.IsCustom && own_name.size() > kCatalogNameUnits) {
    WriteLog(LOG_ERROR, u"FillFullImage: current directory isn't a recovery point folder: %s",
             directory);
    return -1;
  }

  const CatalogFile catalog{std::u16string(catalog_path)};
  CatalogView view;
  // A bad entry is not an error yet: its name stays empty, and the chosen method decides below
  // whether it can do without. A full needs none of the four.
  for (size_t s = 0; s < kReadSections.size(); ++s) {
    view.ids[s] = catalog.ReadGuid(kReadSections[s], letter);
    std::u16string name = catalog.ReadName(kReadSections[s], letter);
    // The catalog may sit on a share that others write: a value that is not a
    // reference of the store's forms, names a folder, or names an image of
    // another id than the section's is treated as absent.
    const CatalogImage check = CheckCatalogImage(name, view.ids[s]);
    switch (check) {
      case CatalogImage::kImage:
        view.names[s] = std::move(name);
        break;
      case CatalogImage::kEmpty:
        break;
      case CatalogImage::kMissing:
        WriteLog(LOG_WARNING, u"FillFullImage: %s is deleted?", name);
        break;
      case CatalogImage::kOtherId:
      case CatalogImage::kUnreadable:
        WriteLog(LOG_WARNING, u"FillFullImage: %s %s.", name,
                 std::u16string(CatalogImageText(check)));
        break;
      case CatalogImage::kNotAReference:
      case CatalogImage::kNotAFile:
        WriteLog(LOG_WARNING, u"FillFullImage: wrong name in catalog: %s", name);
        break;
    }
  }

  const int64_t length = info.VolumeLength;
  // The virtual disk is one block longer than the volume. That block is block 0, made below by
  // BuildBlock0 from partition type and length, and the volume's data follows it.
  const uint64_t disk_size = static_cast<uint64_t>(length) + kBlockSize;
  Footer footer = NewFooter();
  footer.time_stamp = GetVHDTimeStamp(platform::UnixTime());
  footer.original_size = disk_size;
  footer.current_size = disk_size;
  footer.disk_geometry = GetVHDGeometry(disk_size / kSector);
  footer.unique_id = platform::NewGuid();
  HeaderArea area = NewHeaderArea();
  area.header.max_table_entries = static_cast<uint32_t>(BlockCountForVolume(length));
  uint8_t partition_type = kDefaultPartitionType;
  uint32_t counter = 0;
  // These defaults stand for a full; the other methods replace them in the switch.
  uint8_t status = IMAGE_BASE;

  const std::u16string& last = view.names[kLast];
  const std::u16string& last_incr_full = view.names[kLastIncrFull];
  const std::u16string& last_full = view.names[kLastFull];
  const std::u16string& base_name = view.names[kBase];
  // Makes the image a differencing one. |parent| and |absolute| name the image it hangs from now,
  // and |alternate| a second one that goes into the alternate path field.
  auto parent_fields = [&](std::u16string_view parent, const platform::Guid& parent_id,
                           std::u16string_view absolute, std::u16string_view alternate) {
    footer.disk_type = kDiskTypeDifferencing;
    area.header.parent_unique_id = parent_id;
    if (!SetParentUnicodeName(area.header, FileNameOf(parent)) ||
        !SetParentLocators(area, absolute, parent) ||
        !EncodePathField(alternate, area.alternate_parent_path)) {
      WriteLog(LOG_ERROR, u"FillFullImage: parent path is too long: %s", absolute);
      return false;
    }
    return true;
  };

  switch (info.Method) {
    case METHOD_INCREMENTAL:
    case METHOD_CUMULATIVE: {
      // |last_incr_full| may be empty here, as it goes only into the alternate path field and the
      // comparison below.
      if (last.empty() || last_full.empty() || base_name.empty()) {
        WriteLog(LOG_ERROR, u"FillFullImage: no last backup.");
        return -1;
      }
      counter = catalog.ReadIncrTimes(letter);
      partition_type = catalog.ReadPartitionType(letter);
      // The substr(3) drops the leading "..\": "..\Folder\C.qvn" becomes "<store
      // root>\RecoveryPoint\PC\Folder\C.qvn", with the folder name taken from its constant.
      const std::u16string absolute =
          platform::Format(u"%s\\%s\\%s\\%s", store_root, kRecoveryPointFolderName, computer,
                           std::u16string_view(last).substr(3));
      if (!parent_fields(last, view.ids[kLast], absolute, last_incr_full)) return -1;
      // True straight after a full or a differential, which set all three names to the same image.
      // Then there is nothing between the parent and the last full image to merge.
      const bool all_equal = last == last_incr_full && last == last_full;
      if (info.Method == METHOD_CUMULATIVE) {
        status = all_equal ? IMAGE_CUMUL_RESYNC : IMAGE_CUMUL_MERGE;
        counter = 0;
      } else if (counter <= 10) {
        counter += 1;
        status = IMAGE_INCREMENTAL;
      } else {
        counter = 0;
        status = all_equal ? IMAGE_INCREMENTAL : IMAGE_INCR_MERGE;
      }
      break;
    }
    case METHOD_DIFFERENTIAL: {
      if (base_name.empty()) {
        WriteLog(LOG_ERROR, u"FillFullImage: no base backup.");
        return -1;
      }
      const std::u16string absolute =
          platform::Format(u"%s\\%s\\%s", store_root, kCatalogFolderName, FileNameOf(base_name));
      // The parent is the base in either case. A regular differential also names the last full
      // image when there is one, while a custom one stays clear of the regular series and names
      // the base twice.
      const std::u16string& alternate =
          !info.IsCustom && !last_full.empty() ? last_full : base_name;
      if (!parent_fields(base_name, view.ids[kBase], absolute, alternate)) return -1;
      status = IMAGE_DIFF_RESYNC;
      break;
    }
    case METHOD_FULL:
      break;
    default:
      WriteLog(LOG_ERROR, u"FillFullImage: wrong method.");
      return -1;
  }

  area.image_status = status;
  area.source_volume_length = length;
  area.source_disk_extents = info.DiskExtents;

  alignas(kSector) FooterBytes footer_bytes;
  alignas(kSector) HeaderAreaBytes area_bytes;
  BuildFooter(footer, footer_bytes);
  BuildHeaderArea(area, area_bytes);
  alignas(kSector) std::array<uint8_t, kBlock0MetaSize> block0 =
      BuildBlock0(partition_type, length);

  if (WriteHeaderFooter(info.ImageHandle, area_bytes, footer_bytes, bat, block0) != 1) return -2;
  // One flush for the whole image: its bytes are on the disk before any
  // name of it is.
  if (!platform::FlushFileBuffers(info.ImageHandle)) {
    WriteLog(LOG_ERROR, u"FillFullImage:FlushFileBuffers failed.");
    return -2;
  }
  // Held (the full image also as the new base) until the catalog names what
  // it needs: once closed, nothing else tells a sweep of dead runs' working
  // files, or a prune, that this run still lives.
  const platform::File image_hold = platform::HoldFile(working);
  info.ImageHandle.Close();
  info.ImageHandle = platform::File();

  // Starts as the id just written. For a full that is the base's id, so GenerateBaseChild replaces
  // it with the child's, because the Last sections must name the file in this folder, not the one
  // in the catalog folder.
  platform::Guid id = footer.unique_id;
  NewBase new_base;
  platform::File child_hold;
  if (info.Method == METHOD_FULL &&
      GenerateBaseChild(computer, store_root, info, &id, bat, block0, area_bytes, footer_bytes,
                        &new_base, &child_hold) != 1) {
    return -2;
  }

  // For a full this is the empty child, which took over the working name; otherwise it is the
  // image itself.
  if (!platform::MoveFile(working, final_name)) {
    WriteLog(LOG_ERROR, u"FillFullImage: rename .qvn.new to .qvn failed.");
    return -1;
  }
  if (!FlushCurrentFolder(u"FillFullImage")) return -1;

  // From here on the image is in place under its final name; the catalog is
  // changed only now, so a failed rename leaves it naming what is on disk,
  // and in one replacement, so it never names one image with another's id.
  CatalogChanges changes(catalog);
  // Comes first, because it empties the Last names that a regular full sets again below; the other
  // way round they would be lost.
  if (info.Method == METHOD_FULL) RecordNewBase(changes, letter, new_base, length);
  if (!info.IsCustom) {
    // A full or differential moves all three Last sections to this image, a cumulative moves
    // LastIncrFullBackup and LastBackup, and an incremental moves LastBackup alone. The next run
    // reads from this where its image hangs.
    if (info.Method == METHOD_DIFFERENTIAL || info.Method == METHOD_FULL) {
      changes.WriteName(kLastBackup, letter, u"");
      changes.WriteName(kLastIncrFullBackup, letter, u"");
      changes.WriteGuid(kLastFullBackup, letter, id);
      changes.WriteName(kLastFullBackup, letter, own_name);
    }
    if (info.Method != METHOD_INCREMENTAL) {
      changes.WriteName(kLastBackup, letter, u"");
      changes.WriteGuid(kLastIncrFullBackup, letter, id);
      changes.WriteName(kLastIncrFullBackup, letter, own_name);
    }
    changes.WriteIncrTimes(letter, counter);
    changes.WriteGuid(kLastBackup, letter, id);
    changes.WriteName(kLastBackup, letter, own_name);
  }
  // A custom differential has recorded nothing, so the catalog is not rewritten for it. In the
  // other cases a failed commit is logged, and the catalog goes on naming the images of the run
  // before.
  if ((info.Method == METHOD_FULL || !info.IsCustom) && !changes.Commit()) {
    WriteLog(LOG_ERROR, u"FillFullImage: write catalog failed: %s", catalog.path());
  }
  if (info.IsCustom) {
    // A custom full needs no further work. A custom differential keeps its name, which is how
    // BackupVolumes knows to pass it to DealVHDFile.
    if (info.Method == METHOD_FULL) info.ImageName.fill(0);
    return 0;
  }

  // These images are usable as they stand. IMAGE_CUMUL_MERGE and IMAGE_INCR_MERGE are left over
  // and keep their names, so DealVHDFile merges them once the mutex is released.
  if (status == IMAGE_BASE || status == IMAGE_INCREMENTAL || status == IMAGE_CUMUL_RESYNC ||
      status == IMAGE_DIFF_RESYNC) {
    info.ImageName.fill(0);
  }
  return 0;
}

}  // namespace qvn
