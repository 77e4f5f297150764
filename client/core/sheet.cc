#include "client/core/sheet.h"

#include <utility>

#include "client/core/account_dialog.h"
#include "engine/shared_state.h"

namespace qvn {

int ParseStartMode(std::u16string_view command_line) {
  if (command_line.empty()) return START_NORMAL;
  if (command_line[0] == u's') return START_SETUP;
  if (command_line[0] == u'a') return START_AUTO;
  return START_NORMAL;
}

CMOXLSheet::CMOXLSheet(const ClientServices& services) : services_(services) { LoadSettings(); }

CMOXLSheet::~CMOXLSheet() {
  // The busy rule keeps Exit out of reach while a command runs, so a worker
  // still here is one that is about to end: it is waited for.
  if (m_hWorkerThread) ReapWorker();
  if (tray_added_) services_.tray->Delete(m_trayIconData);
}

PropertyPage& CMOXLSheet::page(int index) {
  switch (index) {
    case kGeneralPage:
      return m_settingPage;
    case kSourcePage:
      return m_sourcePage;
    case kDestinationPage:
      return m_destPage;
    default:
      return m_aboutPage;
  }
}

void CMOXLSheet::OnInitDialog(SheetView* view) {
  view_ = view;
  if (StartMode == START_NORMAL) m_settingPage.m_bShowRunOption = 1;

  // The sheet's own start: its first page exists.
  m_settingPage.Create(view_->PageWindow(kGeneralPage));
  (void)m_settingPage.DefaultNotify(PageNotify::kSetActive);
  active_ = kGeneralPage;
  view_->SetActivePage(kGeneralPage);

  m_trayIconData = TrayIconData{};
  m_trayIconData.uID = kTrayIconId;
  m_trayIconData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  m_trayIconData.uCallbackMessage = WM_TRAY_NOTIFY;
  m_trayIconData.hIcon = kAppIcon;
  m_trayIconData.szTip = std::u16string(kTrayTip.substr(0, kTipChars));
  m_trayIconData.szInfoTitle = u"Quorvane";
  m_trayIconData.uTimeout = 5;
  m_trayIconData.dwInfoFlags = NIIF_WARNING;

  // Every page exists before anything reads them.
  for (int index : {kAboutPage, kDestinationPage, kSourcePage, kGeneralPage}) SelectPage(index);
  if (settings.destination[0] == 0) {
    SelectPage(kDestinationPage);
  } else if (settings.source[0] == 0) {
    SelectPage(kSourcePage);
  } else {
    SelectPage(kGeneralPage);
  }

  switch (StartMode) {
    case START_SETUP: {
      CChgAccountDlg dialog(services_.logon);
      dialog.m_nMode = 0;
      if (view_->RunAccountDialog(&dialog) == IDOK) {
        m_settingPage.m_strUser = dialog.m_strUser;
        m_settingPage.m_strPassword = dialog.m_strPassword;
      }
      // A first setup stores every default, whatever the answer.
      OnSaveSettings();
      main_window_ = false;
      PressCancel();
      break;
    }
    case START_AUTO:
      view_->SendToBottom();
      HideMainWindow();
      view_->PostCommand(IDCANCEL);
      break;
    default:
      if (SettingsText(settings.username).empty()) break;
      {
        CChgAccountDlg dialog(services_.logon);
        dialog.m_nMode = 1;
        dialog.m_strUser = std::u16string(SettingsText(settings.username));
        if (view_->RunAccountDialog(&dialog) == IDOK) {
          // The typed password only proves the account; it is not stored.
          OnSaveSettings();
        } else {
          OnExit();
        }
      }
      break;
  }
  if (ended_) return;

  services_.tray->Add(m_trayIconData);
  tray_added_ = true;
  view_->StartTimer(kStatusTimerMs);
  if (StartMode != START_AUTO) {
    visible_ = true;
    view_->ShowWindow(true);
  }
}

bool CMOXLSheet::SelectPage(int index) {
  if (index < 0 || index >= kPageCount) return false;
  if (index == active_) return true;
  if (!CurrentPageLetsGo()) {
    view_->SetActivePage(active_);
    return false;
  }
  PropertyPage& next = page(index);
  next.Create(view_->PageWindow(index));
  const NotifyAnswer answer = next.OnNotify(PageNotify::kSetActive);
  if (!answer.handled) (void)next.DefaultNotify(PageNotify::kSetActive);
  active_ = index;
  view_->SetActivePage(index);
  return true;
}

bool CMOXLSheet::CurrentPageLetsGo() {
  if (active_ < 0) return true;
  PropertyPage& current = page(active_);
  const NotifyAnswer answer = current.OnNotify(PageNotify::kKillActive);
  return answer.handled || current.DefaultNotify(PageNotify::kKillActive);
}

bool CMOXLSheet::PagesKeepSheetOpen(PageNotify code) {
  for (int index = 0; index < kPageCount; ++index) {
    if (!page(index).created()) continue;
    const NotifyAnswer answer = page(index).OnNotify(code);
    // The sheet stays open, hidden, and keeps its page values.
    if (answer.handled && answer.result == PSNRET_INVALID_NOCHANGEPAGE) return true;
  }
  return false;
}

void CMOXLSheet::PressOk() {
  if (ended_ || !CurrentPageLetsGo()) return;
  if (!PagesKeepSheetOpen(PageNotify::kApply)) EndSheet();
}

void CMOXLSheet::PressCancel() {
  if (ended_) return;
  if (!PagesKeepSheetOpen(PageNotify::kReset)) EndSheet();
}

void CMOXLSheet::PressHelp() {
  if (active_ >= 0) (void)page(active_).OnNotify(PageNotify::kHelp);
}

void CMOXLSheet::EndSheet() {
  ended_ = true;
  visible_ = false;
  view_->EndSheet();
}

void CMOXLSheet::HideMainWindow() {
  visible_ = false;
  view_->ShowWindow(false);
}

int CMOXLSheet::RunAccountDialog(CChgAccountDlg* dialog) { return view_->RunAccountDialog(dialog); }

void CMOXLSheet::OnCommand(uint32_t id) {
  // The Unmount range first; every command then goes on to its handler.
  if (id >= ID_UNMOUNT_FIRST && id <= ID_UNMOUNT_ALL) OnUnmountCommand(id);
  switch (id) {
    case ID_BACKUP_SETTING:
      OnBackupSetting();
      break;
    case ID_BACKUP_NOW:
      OnBackupNow();
      break;
    case ID_GENERATE_VHD_FILE:
      OnGenerateVhdFile();
      break;
    case ID_MOUNT:
      OnMount();
      break;
    case ID_RESTORE_VOLUMES:
      OnRestoreVolumes();
      break;
    case ID_SYSTEM_RECOVERY:
      OnSystemRecovery();
      break;
    case ID_EXIT:
      OnExit();
      break;
    case IDOK:
      PressOk();
      break;
    case IDCANCEL:
      PressCancel();
      break;
    default:
      break;
  }
}

void CMOXLSheet::OnExit() {
  main_window_ = false;
  PressCancel();
}

void CMOXLSheet::ShowFromTray() {
  m_destPage.FillDestinationList();
  m_sourcePage.FillSourceList();
  visible_ = true;
  view_->ShowWindow(true);
  view_->BringToTop();
}

void CMOXLSheet::OnTrayNotify(uint32_t icon_id, uint32_t mouse_message) {
  if (icon_id != kTrayIconId || ended_) return;
  if (mouse_message != WM_LBUTTONDBLCLK && mouse_message != WM_RBUTTONUP) return;
  if (m_bBusy.load() == 1) {
    if (!m_strBusyText.empty()) ShowBalloon(m_strBusyText, NIIF_INFO);
    return;
  }
  if (mouse_message == WM_LBUTTONDBLCLK) {
    ShowFromTray();
    return;
  }
  const Point at = view_->GetCursorPos();
  std::array<char16_t, 26> mounted{};
  services_.engine->GetMountDrivers(mounted);
  const std::vector<MenuItem> menu = BuildTrayMenu(mounted);
  view_->BringToTop();
  const uint32_t command = view_->TrackPopupMenu(menu, at);
  if (command != 0) OnCommand(command);
}

void CMOXLSheet::OnBackupSetting() {
  const Point cursor = view_->GetCursorPos();
  const Rect rect = view_->GetWindowRect();
  HideMainWindow();
  view_->MoveWindow(cursor.x - (rect.right - rect.left), cursor.y - (rect.bottom - rect.top));
  ShowFromTray();
}

void CMOXLSheet::OnTimer() {
  const int32_t status = services_.engine->GetBackupStatus();
  if (m_nLastStatus == 0) {
    m_nLastStatus = status;
  } else if (status != m_nLastStatus) {
    m_nLastStatus = status;
    switch (status) {
      case BACKUP_CUSTOM_DONE:
        ShowBalloon(kCustomDoneText, NIIF_INFO);
        break;
      case BACKUP_NO_ACCESS:
        ShowBalloon(kNoAccessText, NIIF_ERROR);
        break;
      case BACKUP_WRITE_FAILED:
        ShowBalloon(kWriteFailedText, NIIF_ERROR);
        break;
      case BACKUP_FAILED:
        ShowBalloon(kFailedText, NIIF_ERROR);
        break;
      default:
        break;
    }
  }
  if (m_hWorkerThread && m_hWorkerThread->ended()) ReapWorker();
}

void CMOXLSheet::ShowBalloon(std::u16string_view text, uint32_t kind) {
  m_trayIconData.uFlags |= NIF_INFO;
  m_trayIconData.dwInfoFlags = kind;
  m_trayIconData.szInfo = std::u16string(text.substr(0, kInfoChars));
  services_.tray->Modify(m_trayIconData);
}

void CMOXLSheet::PostBalloon(std::u16string_view text, uint32_t kind) {
  services_.poster->Post([this, text = std::u16string(text), kind] { ShowBalloon(text, kind); });
}

bool CMOXLSheet::StartWorker(std::function<uint32_t()> work) {
  if (m_hWorkerThread) {
    // Assigning over a joinable thread would end the program.
    if (!m_hWorkerThread->ended()) return false;
    ReapWorker();
  }
  auto worker = std::make_unique<WorkerThread>();
  if (!worker->Start(std::move(work))) return false;
  m_hWorkerThread = std::move(worker);
  return true;
}

void CMOXLSheet::ReapWorker() {
  (void)m_hWorkerThread->Join();  // the exit code is read and ignored
  m_hWorkerThread.reset();
  // The worker no longer reads through the share mapping its command made.
  if (worker_mapping_ != 0) {
    const char16_t letter = worker_mapping_;
    worker_mapping_ = 0;
    EndBrowseCommand(1, letter, false);
  }
}

}  // namespace qvn
