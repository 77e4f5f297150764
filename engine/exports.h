// The exported functions of libQVNDll.so: the one list of the library's
// interface (C linkage, UTF-16 strings). The version script qvndll.map
// exports exactly these names; kExportOrdinals keeps the Windows ordinals,
// which programs that bind by number use as the index.
#pragma once

#include <cstdint>

extern "C" {

// Shared-state family.
int GetMountDrivers(char16_t* drives);                  // 1: array of 26
int32_t BackupNow(const char16_t* name);                // 12: 0, -1, -2
int32_t GetBackupStatus();                              // 14
int32_t SetBackupStatus(int32_t status);                // 15: the value
uint32_t GetBackupName(char16_t* name);                 // 16: BackupNamePending
void SetBackupName(const char16_t* name);               // 17

// Mount and unmount.
int Mount(const char16_t* path);                        // 2: 2..25, 0, -1, -3
int Unmount(uint32_t index);                            // 3: 0, -1, -2, -3

// Backup run.
int32_t DoBackup(int32_t method, const char16_t* folder_name);  // 9: 0, -1, -2

// Prune and Update.
int Prune(int spaceMode);                               // 10: 1, 0, -1
int Update();                                           // 11: 1, 0, -1

// Flatten.
int32_t GenerateVHDFile(const char16_t* image_path, const char16_t* output_folder);  // 8: 0, -1

// Recovery CD.
int32_t MakeISO();                                      // 18: 0, -1, -2, -3

// Snapshot set.
int CheckVSSFiles();                                    // 13: 0

// Volume restore. A volume handle as LockVolume hands it out: opened for
// reading and writing and locked; it keeps the drive letter it was opened by.
struct LockedVolume;
// Progress of a restore: -M before the first block, then k before block k.
typedef void (*RestoreProgress)(int32_t value);
LockedVolume* LockVolume(const char16_t* drive);        // 4: null on failure
int32_t UnlockVolume(LockedVolume* volume);             // 5: 0, -1
int32_t RestoreVolume(LockedVolume* volume, const char16_t* image_path,
                      RestoreProgress progress);        // 6: 0 or negative
int32_t FindDriverLetter(const char16_t* image_path, int64_t* length);  // 7: 2..25, 0, -1

}  // extern "C"

namespace qvn {

struct ExportOrdinal {
  int ordinal;
  const char* name;
};

// Ordinal and name of every export (the table of the library's interface).
inline constexpr ExportOrdinal kExportOrdinals[] = {
    {1, "GetMountDrivers"}, {2, "Mount"},           {3, "Unmount"},
    {4, "LockVolume"},      {5, "UnlockVolume"},    {6, "RestoreVolume"},
    {7, "FindDriverLetter"}, {8, "GenerateVHDFile"}, {9, "DoBackup"},
    {10, "Prune"},          {11, "Update"},         {12, "BackupNow"},
    {13, "CheckVSSFiles"},  {14, "GetBackupStatus"}, {15, "SetBackupStatus"},
    {16, "GetBackupName"},  {17, "SetBackupName"},  {18, "MakeISO"},
};

}  // namespace qvn
