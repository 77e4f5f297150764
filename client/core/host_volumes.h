// The host's volumes behind the Volumes seam (client_seams.h), as both
// clients' lists and restore dialogs see them.
#pragma once

#include "client/core/client_seams.h"

namespace qvn {

// GetUsableVolumeLabel, GetDiskFreeSpaceExW, GetSystemDirectoryW, the raw
// volume's length and GetVolumeInformationW.
class HostVolumes : public Volumes {
 public:
  bool UsableLabel(char16_t letter, bool allow_removable, bool require_ntfs,
                   std::u16string* label) override;
  uint64_t TotalFreeBytes(char16_t letter) override;
  uint64_t TotalBytes(char16_t letter) override;
  std::u16string SystemDirectory() override;
  int64_t VolumeLength(char16_t letter) override;
  std::u16string VolumeLabel(char16_t letter) override;
};

}  // namespace qvn
