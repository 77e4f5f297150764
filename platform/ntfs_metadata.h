// Layer-internal: NTFS metadata of a raw backing, read by The Sleuth Kit.
//
// Each call opens the file system afresh from |backing| (an image file or a
// block device) at byte |offset|, so it sees what the backing holds now;
// only a shadow copy's file system is kept (see StatNtfsFile). A path is
// found one name at a time through each folder's index (a B+ tree walk in
// the order of the volume's upper-case table), never by listing a folder,
// so a look-up costs the same in a folder of 50 or of 100,000 entries.
// Failures return false with the last error set: ERROR_INVALID_FUNCTION when
// the bytes there hold no NTFS, ERROR_FILE_NOT_FOUND for a missing file,
// ERROR_READ_FAULT when metadata cannot be read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/volumes.h"

namespace platform::internal {

// The volume's NTFS_VOLUME_DATA_BUFFER fields (free clusters counted in the
// cluster bitmap).
bool ReadNtfsVolumeData(const std::string& backing, int64_t offset, NtfsVolumeData* data);

// The contents of $Bitmap as the volume holds them (one bit per cluster, least
// significant bit first, padded with set bits to its allocated length) and
// the volume's cluster count.
bool ReadNtfsClusterBitmap(const std::string& backing, int64_t offset, std::vector<uint8_t>* bitmap,
                           int64_t* total_clusters);

// One run of a file's unnamed data stream, in clusters; lcn -1 for a sparse run.
struct NtfsRun {
  int64_t vcn = 0;
  int64_t lcn = 0;
  int64_t length = 0;
};

// The run list of the unnamed data stream of the file at |path| ('\' or '/'
// separated, from the volume's root, any case). *resident is true (and
// |runs| empty) when the data is kept inside the file record. |copy_id| as
// for StatNtfsFile.
bool ReadNtfsFileRuns(const std::string& backing, int64_t offset, std::u16string_view path,
                      std::vector<NtfsRun>* runs, bool* resident, std::u16string_view copy_id = {});

// A file or folder as a listing of the volume shows it (shadow copies).
struct NtfsEntry {
  std::u16string name;
  uint32_t attributes = 0;  // the FILE_ATTRIBUTE_* bits of $STANDARD_INFORMATION
  uint64_t size = 0;
  uint64_t creation_time = 0;  // FILETIME
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
};
// The entry of the file or folder at |path| (from the root, any case; "\"
// the root itself).
//
// |copy_id| non-empty says |backing| holds a shadow copy whose bytes never
// change, the copy's own id (its snapshot GUID): the opened file system is
// then kept for later calls with the same backing, offset and id (a later
// copy under the same number has another id, so it is never served from an
// older one), and with it the record of every path looked up and the
// listing of every folder listed: a file of a listed folder is answered from
// its listing (name -> record, attributes), files are opened by record
// number. ForgetNtfsVolumes drops what is kept (a copy being deleted).
bool StatNtfsFile(const std::string& backing, int64_t offset, std::u16string_view path,
                  NtfsEntry* entry, std::u16string_view copy_id = {});
// The entries of the folder at |path|, "." and ".." left out, in the order of
// its index. ERROR_PATH_NOT_FOUND when there is no such folder. |copy_id| as
// for StatNtfsFile.
bool ListNtfsFolder(const std::string& backing, int64_t offset, std::u16string_view path,
                    std::vector<NtfsEntry>* entries, std::u16string_view copy_id = {});
// Closes the file systems kept for shadow copies (all of them, or those on
// |backing| when it is given).
void ForgetNtfsVolumes(const std::string& backing = {});

}  // namespace platform::internal
