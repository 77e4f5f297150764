// The recovery client's share mapping CMapDlg: a shared folder in UNC form,
// an account and its password, connected as the drive Z: so that Select...
// can choose a recovery point on it (doc/recovery-client.md, "Map").
#pragma once

#include <string>
#include <string_view>

#include "recovery/core/recovery_dialog.h"

namespace qvn {

inline constexpr std::u16string_view kMapCaption = u"Map remote shared folder";
inline constexpr std::u16string_view kMapFailedText = u"Map Z: failed.";
// The connection Z: holds goes before the new share takes the letter.
inline constexpr std::u16string_view kMapDeleteCommand = u"net use Z: /delete";
inline constexpr std::u16string_view kMapLocalName = u"Z:";
inline constexpr std::u16string_view kMapRoot = u"Z:\\";
inline constexpr int IDC_MAP_SHARE = 1003;
inline constexpr int IDC_MAP_USER = 1008;
inline constexpr int IDC_MAP_PASSWORD = 1009;

// Dialog 103's window. Its message boxes are owned by it.
class MapDialogView : public MessageBoxes {
 public:
  // Ends the modal run with |result|.
  virtual void EndDialog(int result) = 0;
};

// CMapDlg: built on the caller's stack for one use, so nothing is kept
// between uses. The controls are the edits as the user typed them; the m_
// fields what OK took from them.
class CMapDlg {
 public:
  struct Controls {
    std::u16string share;     // edit 1003, "\\server\share"
    std::u16string user;      // edit 1008
    std::u16string password;  // edit 1009, characters hidden
  };

  // |runner| runs "net use Z: /delete" (hidden, waited for).
  explicit CMapDlg(ProgramRunner* runner) : runner_(runner) {}
  // The password's characters are overwritten.
  ~CMapDlg();
  CMapDlg(const CMapDlg&) = delete;
  CMapDlg& operator=(const CMapDlg&) = delete;

  std::u16string m_share;
  std::u16string m_user;
  std::u16string m_password;

  [[nodiscard]] Controls& controls() { return controls_; }
  void OnInitDialog(MapDialogView* view) { view_ = view; }
  // OK: connects m_share as Z: with the account. The dialog ends with IDOK
  // once the share is connected there and Z:\ is reachable; otherwise "Map
  // Z: failed." and the dialog stays open with the typed values. A share or
  // account that does not connect leaves the connection Z: had in place.
  void OnOK();

 private:
  void UpdateData();
  // WNetAddConnection2 of m_share with the account, as Z: or (|local| empty)
  // without a drive letter.
  [[nodiscard]] uint32_t Connect(std::u16string_view local) const;

  ProgramRunner* runner_;
  MapDialogView* view_ = nullptr;
  Controls controls_;
};

}  // namespace qvn
