// The backup store, its catalog and the finishing of a new image
// (doc/store.md).
//
// Store layout under the destination D:
//   D\QVNImageBackup\Catalog\<computer>.cat            the CatalogFile
//   D\QVNImageBackup\Catalog\<computer>.<guid>.qvn     base images
//   D\QVNImageBackup\RecoveryPoint\<computer>\<folder>\<letter>.qvn
// Images and the catalog name each other by references relative to a
// recovery point folder: "..\<folder>\<file>" for a sibling image,
// "..\..\..\Catalog\<file>" for a base.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "engine/image_format.h"
#include "engine/run_records.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/system.h"

namespace qvn {

inline constexpr std::u16string_view kStoreFolderName = u"QVNImageBackup";
inline constexpr std::u16string_view kCatalogFolderName = u"Catalog";
inline constexpr std::u16string_view kRecoveryPointFolderName = u"RecoveryPoint";
inline constexpr std::u16string_view kCustomFolderPrefix = u"Custom - ";

// Catalog sections.
inline constexpr std::u16string_view kLastBackup = u"LastBackup";
inline constexpr std::u16string_view kLastIncrFullBackup = u"LastIncrFullBackup";
inline constexpr std::u16string_view kLastFullBackup = u"LastFullBackup";
inline constexpr std::u16string_view kBaseBackup = u"BaseBackup";
inline constexpr std::u16string_view kLastIncrBackup = u"LastIncrBackup";  // read by pruning only

// Catalog values are at most this many characters.
inline constexpr size_t kCatalogNameUnits = 255;

// "%s\QVNImageBackup\Catalog\%s.cat" of the destination and the computer name.
[[nodiscard]] std::u16string CatalogFilePath(std::u16string_view destination,
                                             std::u16string_view computer);
// The catalog seen from a recovery point folder: "..\..\..\Catalog\%s.cat".
[[nodiscard]] std::u16string CatalogReference(std::u16string_view computer);
// "%s\QVNImageBackup\RecoveryPoint\%s": the folder of the computer's recovery points.
[[nodiscard]] std::u16string RecoveryPointRoot(std::u16string_view destination,
                                               std::u16string_view computer);
// A scheduled run's folder name, "Backup %04u-%02u-%02u %02u%02u%02u" of the
// local time at the start of the run (24 characters; sorts by time as text).
[[nodiscard]] std::u16string RecoveryPointFolderName(const std::tm& local_time);
// The 36-character lower-case text of a GUID (in-memory order), no braces.
[[nodiscard]] std::u16string GuidText(const platform::Guid& guid);
// A base image's file name: "<computer>.<guid text>.qvn".
[[nodiscard]] std::u16string BaseImageFileName(std::u16string_view computer,
                                               const platform::Guid& id);
// "?_WORD" with the drive letter in place of the question mark.
[[nodiscard]] std::u16string CatalogKey(char16_t letter, std::u16string_view word);

// The per-computer INI file, read and written only through the host layer's
// private-profile functions (each call opens and closes the file). Readers
// give the documented default for a missing or unreadable key.
class CatalogFile {
 public:
  explicit CatalogFile(std::u16string path) : path_(std::move(path)) {}
  [[nodiscard]] const std::u16string& path() const { return path_; }

  // "?_NAME"; empty when missing. Up to 511 characters come back, so callers
  // can tell a value over the 255-character limit from one that fits.
  [[nodiscard]] std::u16string ReadName(std::u16string_view section, char16_t letter) const;
  // "?_GUID"; zero when missing.
  [[nodiscard]] platform::Guid ReadGuid(std::u16string_view section, char16_t letter) const;
  // "LastBackup" "?_INCRTIMES"; 0 when missing.
  [[nodiscard]] uint32_t ReadIncrTimes(char16_t letter) const;
  // "BaseBackup" "?_TYPE"; 7 when missing.
  [[nodiscard]] uint8_t ReadPartitionType(char16_t letter) const;
  // "BaseBackup" "?_BASELENTH"; 0 when missing.
  [[nodiscard]] int64_t ReadBaseLength(char16_t letter) const;

  bool WriteName(std::u16string_view section, char16_t letter, std::u16string_view name) const;
  bool WriteGuid(std::u16string_view section, char16_t letter, const platform::Guid& id) const;
  bool WriteIncrTimes(char16_t letter, uint32_t count) const;
  bool WritePartitionType(char16_t letter, uint8_t type) const;
  bool WriteBaseLength(char16_t letter, int64_t length) const;

 private:
  std::u16string path_;
};

// What a catalog value names, seen from a recovery point folder (the current
// directory): kImage when it is a reference of the store's two forms (at most
// 255 characters) naming a file whose footer Unique Id is the section's id.
enum class CatalogImage {
  kImage,
  kEmpty,          // no name
  kNotAReference,  // not "..\<folder>\<file>" nor "..\..\..\Catalog\<file>"
  kMissing,        // no such file (or its attributes cannot be read)
  kNotAFile,       // a folder
  kUnreadable,     // its footer cannot be read
  kOtherId,        // its footer names another image than the catalog's id
};
[[nodiscard]] CatalogImage CheckCatalogImage(std::u16string_view name, const platform::Guid& id);
// The words a log line gives each result ("is missing", ...).
[[nodiscard]] std::u16string_view CatalogImageText(CatalogImage check);

// Catalog changes that must hold together (an image's name and GUID, a new
// base and its first child, all sections a run records), written as one
// replacement of the file: the catalog shows all of them or none, also after
// a crash at any instant. The values are stored as CatalogFile's writers
// store them.
class CatalogChanges {
 public:
  explicit CatalogChanges(const CatalogFile& catalog) : update_(catalog.path()) {}
  void WriteName(std::u16string_view section, char16_t letter, std::u16string_view name);
  void WriteGuid(std::u16string_view section, char16_t letter, const platform::Guid& id);
  void WriteIncrTimes(char16_t letter, uint32_t count);
  void WritePartitionType(char16_t letter, uint8_t type);
  void WriteBaseLength(char16_t letter, int64_t length);
  // False with the last error set: the catalog is then as it was.
  [[nodiscard]] bool Commit() { return update_.Commit(); }

 private:
  platform::PrivateProfileUpdate update_;
};

// What GenerateBaseChild made of a full image: the base's reference
// ("..\..\..\Catalog\<file>"), its Unique Id and the partition type.
struct NewBase {
  std::u16string name;
  platform::Guid id{};
  uint8_t partition_type = kDefaultPartitionType;
};

// Completes a written image: metadata by the volume's Method and the catalog,
// the final name (the drive letter and ".qvn"), and the catalog entries.
// |info.ImageHandle| is open for writing behind the last written block and
// |info.ImageName| is the working name ("C.qvn.new"); |bat| is the image's
// BAT of BatSizeForBlocks(BlockCountForVolume(VolumeLength)) bytes, sector
// aligned. The current directory must be the run's recovery point folder.
// Returns 0 (ImageHandle closed and invalid; ImageName still the working name
// when the image must be post-processed now, else empty); -1 failure before
// the metadata, at the rename or at the folder's flush after it (one line
// logged); -2 writing or flushing the metadata or making the base failed (the
// image stays open for the writer to clean up). The image is on its disk
// before it takes its final name, and the name before the catalog names it;
// the catalog changes only then, in one replacement (CatalogChanges).
[[nodiscard]] int FillFullImage(VolumeBackupInfo& info, std::span<uint8_t> bat,
                                std::u16string_view catalog_path);

// For a finished full image (flushed, closed, under info.ImageName): moves it
// to the Catalog folder as the base "<computer>.<guid>.qvn" (the folder
// flushed after) and writes under the working name an empty differencing
// child of it (only block 0, status IMAGE_BASE_CHILD, flushed). |header_area|
// and |footer| are the full image's as written (disk order); |bat| is
// overwritten with the child's. On success |*child_id| is the child's Unique
// Id, |*base| describes the base, which the caller records once the child has
// its final name, and |*child_hold| holds the child (platform::HoldFile) from
// before it was closed. Returns 1, or 0 after one line (also when a file of
// the base's name exists: nothing is moved).
[[nodiscard]] int GenerateBaseChild(std::u16string_view computer, std::u16string_view store_root,
                                    const VolumeBackupInfo& info, platform::Guid* child_id,
                                    std::span<uint8_t> bat,
                                    std::span<const uint8_t, kBlock0MetaSize> block0,
                                    std::span<const uint8_t, kHeaderAreaSize> header_area,
                                    std::span<const uint8_t, kFooterSize> footer, NewBase* base,
                                    platform::File* child_hold);

}  // namespace qvn
