#include "client/core/command_dialogs.h"

#include <array>

#include "client/core/browse.h"
#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"

namespace qvn {
namespace {

constexpr size_t kComputerNameUnits = 64;
constexpr size_t kCandidateUnits = 512;

// |text| cut into a buffer of |units| (terminator included); false when it
// did not fit whole.
bool FitsIn(std::u16string_view text, size_t units) { return text.size() <= units - 1; }

}  // namespace

bool IsValidBackupNameText(std::u16string_view name) {
  if (name.size() > kBackupNameMaxChars) return false;
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) return false;
  }
  return true;
}

void CBackupNowDlg::OnInitDialog(DialogView* view) {
  view_ = view;
  const Rect rect = view_->GetWindowRect();
  view_->MoveWindow(m_cursor.x - (rect.right - rect.left), m_cursor.y - (rect.bottom - rect.top));
  controls_.name = m_name;
  view_->Refresh();
}

void CBackupNowDlg::OnOK() {
  m_name = controls_.name;
  // The folder test below lets most of these through on the host's file
  // systems ("a\..\b" even passes as "b"); each would reach the worker's
  // command line or fail the run later.
  if (!IsValidBackupNameText(m_name)) {
    view_->ShowMessage(kInvalidBackupNameText);
    return;
  }
  const std::u16string temp = platform::GetTempPath();
  if (!temp.empty()) {
    std::array<char16_t, kCandidateUnits> candidate{};
    platform::CopyTruncated(candidate, temp + u"\\" + m_name);
    const std::u16string_view folder = SettingsText(candidate);
    if (!platform::CreateDirectory(folder)) {
      view_->ShowMessage(kInvalidBackupNameText);
      return;
    }
    (void)platform::RemoveDirectory(folder);
  }

  const std::u16string computer = platform::GetComputerName();
  platform::RegKey key;
  if (computer.empty() || computer.size() >= kComputerNameUnits ||
      OpenSettingsKey(platform::KEY_READ, &key) != platform::ERROR_SUCCESS) {
    view_->ShowMessage(kNoRightText);
    return;
  }
  std::array<char16_t, kDestinationBytes / 2> destination{};
  (void)ReadSettingsText(key, kDestinationValue, destination);
  key.Close();
  if (destination[0] == 0) {
    view_->ShowMessage(kNoDestinationText);
    return;
  }

  const std::u16string point = std::u16string(SettingsText(destination)) +
                               u"\\QVNImageBackup\\RecoveryPoint\\" + computer + u"\\Custom - " +
                               m_name;
  // A path cut to the buffer would test another folder than the run makes.
  if (!FitsIn(point, kCandidateUnits)) {
    view_->ShowMessage(kInvalidBackupNameText);
    return;
  }
  if (platform::GetFileAttributes(point) != platform::INVALID_FILE_ATTRIBUTES) {
    view_->ShowMessage(kNameUsedText);
    return;
  }
  view_->EndDialog(IDOK);
}

void CBackupNowDlg::OnCancel() { view_->EndDialog(IDCANCEL); }

void CGenVHDFileDlg::OnInitDialog(DialogView* view) {
  view_ = view;
  platform::RegKey key;
  if (OpenSettingsKey(platform::KEY_READ, &key) == platform::ERROR_SUCCESS) {
    std::array<char16_t, kPathforVHDBytes / 2> path{};
    (void)ReadSettingsText(key, kPathforVHDValue, path);
    m_path = std::u16string(SettingsText(path));
  }
  controls_.path = m_path;
  view_->Refresh();
}

void CGenVHDFileDlg::OnBnClickedBrowse() {
  BrowseContext context;
  context.Kind = BROWSE_SELECT_PATH;
  context.Cursor = view_->GetCursorPos();
  platform::ItemIdList root;
  if (!GetBrowseRoot(&root)) return;
  std::array<char16_t, kBrowsePathUnits> chosen{};
  if (!RunBrowse(view_->WindowHandle(), root, context, kVhdPathInstruction, 0, chosen)) return;
  const std::u16string path(SettingsText(chosen));
  const uint32_t attributes = platform::GetFileAttributes(path);
  if (attributes == platform::INVALID_FILE_ATTRIBUTES ||
      (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return;
  }
  platform::RegKey key;
  if (CreateSettingsKey(platform::KEY_WRITE, &key) == platform::ERROR_SUCCESS) {
    (void)WriteSettingsText(key, kPathforVHDValue, kPathforVHDType, path);
  }
  m_path = path;
  controls_.path = m_path;
  view_->Refresh();
}

void CGenVHDFileDlg::OnOK() {
  m_path = controls_.path;
  if (platform::GetFileAttributes(m_path) == platform::INVALID_FILE_ATTRIBUTES) {
    view_->ShowMessage(kInvalidPathText);
    return;
  }
  view_->EndDialog(IDOK);
}

void CGenVHDFileDlg::OnCancel() { view_->EndDialog(IDCANCEL); }

}  // namespace qvn
