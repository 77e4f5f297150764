// The sheet's tray commands that put the engine to work: Backup Now,
// Generate VHD File, Mount and the Unmount items, and their workers.
#include <algorithm>
#include <array>

#include "client/core/browse.h"
#include "client/core/command_dialogs.h"
#include "client/core/sheet.h"
#include "engine/settings_key.h"
#include "platform/text.h"
#include "platform/volumes.h"

namespace qvn {
namespace {

std::u16string Text(std::span<const char16_t> buffer) {
  return std::u16string(SettingsText(buffer));
}

}  // namespace

void CMOXLSheet::OnBackupNow() {
  const Point cursor = view_->GetCursorPos();
  HideMainWindow();
  CBackupNowDlg dialog;
  dialog.m_cursor = cursor;
  m_bBusy = 1;
  m_strBusyText = kWaitingNameText;
  const int result = view_->RunBackupNowDialog(&dialog);
  m_bBusy = 0;
  if (result != IDOK) return;
  switch (services_.engine->BackupNow(dialog.m_name)) {
    case 0:
      ShowBalloon(kSubmittedText, NIIF_INFO);
      break;
    case -1:
      ShowBalloon(kNoServerText, NIIF_ERROR);
      break;
    default:
      ShowBalloon(kAnotherCustomText, NIIF_ERROR);
      break;
  }
}

bool CMOXLSheet::BrowseForCommand(BrowseContext* context, std::u16string_view busy_text,
                                  uint32_t flags, std::span<char16_t, kBrowsePathUnits> path) {
  context->Cursor = view_->GetCursorPos();
  OpenRecoveryPointRoot(context);
  platform::ItemIdList root;
  if (!GetBrowseRoot(&root)) return false;
  m_bBusy = 1;
  m_strBusyText = busy_text;
  HideMainWindow();
  std::fill(path.begin(), path.end(), u'\0');
  if (RunBrowse(view_->WindowHandle(), root, *context, kRecoveryPointInstruction, flags, path)) {
    return true;
  }
  m_bBusy = 0;
  return false;
}

void CMOXLSheet::OnGenerateVhdFile() {
  BrowseContext context;
  context.Kind = BROWSE_MOUNT;
  bool started = false;
  if (BrowseForCommand(&context, kGeneratingText, platform::BIF_BROWSEINCLUDEFILES,
                       m_szImagePath)) {
    CGenVHDFileDlg dialog;
    if (view_->RunGenVhdFileDialog(&dialog) == IDOK) {
      ShowBalloon(kStartGenerateText, NIIF_INFO);
      m_szVhdFolder.fill(0);
      platform::CopyTruncated(m_szVhdFolder, dialog.m_path);
      started = StartWorker([this] { return GenerateVhdThreadProc(this); });
    }
    if (!started) m_bBusy = 0;
  }
  EndBrowseCommand(context.Mapped, context.Path[0], started);
}

void CMOXLSheet::OnMount() {
  BrowseContext context;
  context.Kind = BROWSE_MOUNT;
  bool started = false;
  if (BrowseForCommand(&context, kMountingText, platform::BIF_BROWSEINCLUDEFILES, m_szImagePath)) {
    m_bBusy = 0;
    if (m_szImagePath[1] == u':' && m_szImagePath[2] == u'\\') {
      const std::u16string drive_root{m_szImagePath[0], u':', u'\\'};
      switch (platform::GetDriveType(drive_root)) {
        case platform::DRIVE_REMOTE:
          m_bBusy = 1;
          if (view_->AskYesNo(kRemoteCopyQuestion) == IDYES) {
            CGenVHDFileDlg dialog;
            if (view_->RunGenVhdFileDialog(&dialog) == IDOK) {
              ShowBalloon(kStartGenerateText, NIIF_INFO);
              m_szVhdFolder.fill(0);
              platform::CopyTruncated(m_szVhdFolder, dialog.m_path);
              started = StartWorker([this] { return MountThreadProc(this); });
            }
          }
          if (!started) m_bBusy = 0;
          break;
        case platform::DRIVE_FIXED:
        case platform::DRIVE_REMOVABLE:
        case platform::DRIVE_CDROM:
          m_bBusy = 1;
          ShowBalloon(kStartMountText, NIIF_INFO);
          m_szVhdFolder.fill(0);
          started = StartWorker([this] { return MountThreadProc(this); });
          if (!started) m_bBusy = 0;
          break;
        default:
          ShowBalloon(kCannotMountRemoteText, NIIF_ERROR);
          break;
      }
    } else {
      ShowBalloon(kCannotMountRemoteText, NIIF_ERROR);
    }
  }
  EndBrowseCommand(context.Mapped, context.Path[0], started);
}

void CMOXLSheet::OnUnmountCommand(uint32_t id) {
  m_bBusy = 1;
  m_strBusyText = kUnmountingText;
  HideMainWindow();
  ShowBalloon(kStartUnmountText, NIIF_INFO);
  // A worker that cannot start (one still runs) leaves the "Start
  // unmount..." balloon as the last word, and the id of the running one.
  if (WorkerRunning()) {
    m_bBusy = 0;
    return;
  }
  m_nUnmountId = id;
  if (!StartWorker([this] { return UnmountThreadProc(this); })) m_bBusy = 0;
}

void CMOXLSheet::OnRestoreVolumes() {
  RunRestoreCommand(BROWSE_RESTORE, kModeRestoreVolumes, kRestoringVolumesText);
}

void CMOXLSheet::OnSystemRecovery() {
  RunRestoreCommand(BROWSE_SYSTEM_RECOVERY, kModeSystemRecovery, kInSystemRecoveryText);
}

void CMOXLSheet::RunRestoreCommand(uint32_t kind, uint32_t mode, std::u16string_view busy_text) {
  BrowseContext context;
  context.Kind = kind;
  std::array<char16_t, kBrowsePathUnits> path{};
  if (BrowseForCommand(&context, busy_text, 0, path)) {
    CRestoreVolDlg dialog({services_.engine, services_.volumes, services_.poster});
    dialog.m_mode = mode;
    dialog.m_path = Text(path);
    (void)view_->RunRestoreDialog(&dialog);
  }
  m_bBusy = 0;
  // The dialog read the images through the mapping until it closed.
  EndBrowseCommand(context.Mapped, context.Path[0], false);
}

void CMOXLSheet::EndBrowseCommand(uint32_t mapped, char16_t letter, bool worker_started) {
  if (mapped == 0) return;
  if (worker_started) {
    worker_mapping_ = letter;
    return;
  }
  BrowseContext context;
  context.Mapped = mapped;
  context.Path[0] = letter;
  DeleteBrowseMapping(context);
}

uint32_t GenerateVhdThreadProc(CMOXLSheet* sheet) {
  const int32_t r =
      sheet->Engine().GenerateVHDFile(Text(sheet->m_szImagePath), Text(sheet->m_szVhdFolder));
  if (r == 0) {
    sheet->PostBalloon(kGenerateDoneText, NIIF_INFO);
  } else {
    sheet->PostBalloon(kGenerateFailedText, NIIF_ERROR);
  }
  sheet->m_bBusy = 0;
  return static_cast<uint32_t>(r);
}

std::u16string LocalCopyPath(std::u16string_view image, std::u16string_view folder) {
  const size_t name_slash = image.find_last_of(u'\\');
  if (name_slash == std::u16string_view::npos || name_slash == 0) return {};
  const size_t folder_slash = image.find_last_of(u'\\', name_slash - 1);
  if (folder_slash == std::u16string_view::npos) return {};
  const std::u16string_view tail = image.substr(folder_slash + 1);
  if (tail.size() < 4 + 2) return {};
  std::u16string path(folder);
  if (path.empty() || path.back() != u'\\') path.push_back(u'\\');
  path += tail.substr(0, tail.size() - 4);
  path += u".vhd";
  return path;
}

uint32_t MountThreadProc(CMOXLSheet* sheet) {
  if (sheet->m_szVhdFolder[0] != 0) {
    const std::u16string image = Text(sheet->m_szImagePath);
    const std::u16string folder = Text(sheet->m_szVhdFolder);
    const int32_t copied = sheet->Engine().GenerateVHDFile(image, folder);
    if (copied != 0) {
      sheet->PostBalloon(kGenerateFailedText, NIIF_ERROR);
      sheet->m_bBusy = 0;
      return static_cast<uint32_t>(copied);
    }
    // Where GenerateVHDFile wrote the copy: below a folder named like the
    // image's own folder, whatever the path above it.
    const std::u16string copy = LocalCopyPath(image, folder);
    if (copy.empty() || copy.size() > sheet->m_szImagePath.size() - 1) {
      sheet->PostBalloon(kGenerateFailedText, NIIF_ERROR);
      sheet->m_bBusy = 0;
      return static_cast<uint32_t>(-1);
    }
    sheet->m_szImagePath.fill(0);
    platform::CopyTruncated(sheet->m_szImagePath, copy);
  }
  const int r = sheet->Engine().Mount(Text(sheet->m_szImagePath));
  if (r < 0) {
    sheet->PostBalloon(kMountFailedText, NIIF_ERROR);
  } else if (r == 0) {
    sheet->PostBalloon(kMountNoLetterText, NIIF_WARNING);
  } else if (r <= 25) {
    std::u16string text(kMountDoneText);
    text[6] = static_cast<char16_t>(u'A' + r);
    sheet->PostBalloon(text, NIIF_INFO);
  }
  sheet->m_bBusy = 0;
  return static_cast<uint32_t>(r);
}

uint32_t UnmountThreadProc(CMOXLSheet* sheet) {
  // "&Unmount All" passes -1, which the engine reads unsigned: every letter.
  const uint32_t index = sheet->m_nUnmountId == ID_UNMOUNT_ALL
                             ? static_cast<uint32_t>(-1)
                             : sheet->m_nUnmountId - ID_UNMOUNT_FIRST;
  const int r = sheet->Engine().Unmount(index);
  switch (r) {
    case 0:
      sheet->PostBalloon(kUnmountDoneText, NIIF_INFO);
      break;
    case -1:
      sheet->PostBalloon(kUnmountFailedText, NIIF_ERROR);
      break;
    case -2:
      sheet->PostBalloon(kUnmountSomeText, NIIF_WARNING);
      break;
    case -3:
      sheet->PostBalloon(kNoMountLibraryText, NIIF_ERROR);
      break;
    default:
      break;
  }
  sheet->m_bBusy = 0;
  return static_cast<uint32_t>(r);
}

}  // namespace qvn
