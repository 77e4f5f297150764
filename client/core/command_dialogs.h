// The two small dialogs of the sheet's commands (doc/client.md, "Backup Now,
// VHD files and mounts"): CBackupNowDlg asks for a custom backup's name and
// closes only for a usable one; CGenVHDFileDlg asks for the folder a
// standalone VHD file is written to, chosen with its "Browse..." button and
// remembered as PathforVHD.
#pragma once

#include <string>
#include <string_view>

#include "client/core/dialog_view.h"

namespace qvn {

inline constexpr int IDC_BACKUP_NAME = 1010;
inline constexpr int IDC_VHD_PATH = 1016;

inline constexpr std::u16string_view kInvalidBackupNameText =
    u"Invalid backup name, \\ / : * ? \" < > | cannot be included.";
inline constexpr std::u16string_view kNoRightText = u"No right to submit custom backup.";
inline constexpr std::u16string_view kNoDestinationText = u"Destination isn't set.";
inline constexpr std::u16string_view kNameUsedText =
    u"This backup name has been used, please change to another one.";
inline constexpr std::u16string_view kInvalidPathText = u"Invalid path.";
// The longest name that fits one folder name behind "Custom - " (255 - 9).
inline constexpr size_t kBackupNameMaxChars = 246;

// Whether |name| can stand in one folder name "Custom - <name>" and in the
// worker's quoted command line: none of \ / : * ? " < > |, no control
// character, at most 246 characters. (Empty names are left to the folder test.)
[[nodiscard]] bool IsValidBackupNameText(std::u16string_view name);

class CBackupNowDlg {
 public:
  struct Controls {
    std::u16string name;  // edit 1010
  };

  std::u16string m_name;
  Point m_cursor;  // set by the caller: the dialog's bottom-right corner goes there

  [[nodiscard]] Controls& controls() { return controls_; }
  void OnInitDialog(DialogView* view);
  // Closes with IDOK only for a usable name; every refusal says why and
  // leaves the dialog open.
  void OnOK();
  void OnCancel();

 private:
  DialogView* view_ = nullptr;
  Controls controls_;
};

class CGenVHDFileDlg {
 public:
  struct Controls {
    std::u16string path;  // edit 1016, created disabled
  };

  std::u16string m_path;  // the output folder

  [[nodiscard]] Controls& controls() { return controls_; }
  // m_path := PathforVHD (nothing when the key cannot be opened).
  void OnInitDialog(DialogView* view);
  // Button 3 "Browse...": a folder chosen in the browser becomes m_path and
  // PathforVHD.
  void OnBnClickedBrowse();
  // Closes with IDOK only for a path that exists ("Invalid path." otherwise).
  void OnOK();
  void OnCancel();

 private:
  DialogView* view_ = nullptr;
  Controls controls_;
};

}  // namespace qvn
