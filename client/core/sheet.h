// The settings sheet CMOXLSheet as a presenter: the program's one window,
// owner of the four pages and the settings record, the tray icon and its
// menu, the once-a-second status poll with its balloons, and the one worker
// thread of a long tray command (doc/client.md). A view (client/ui) shows it;
// everything that decides is here.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/core/browse.h"
#include "client/core/client_seams.h"
#include "client/core/command_dialogs.h"
#include "client/core/restore_dialog.h"
#include "client/core/setting_pages.h"
#include "client/core/tray_menu.h"
#include "client/core/worker_thread.h"
#include "engine/settings_key.h"
#include "platform/shell.h"

namespace qvn {

enum StartModes { START_NORMAL = 0, START_AUTO = 1, START_SETUP = 2 };

// Private window messages and the mouse messages of the tray icon.
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_TRAY_NOTIFY = WM_USER;
inline constexpr uint32_t WM_SAVE_SETTINGS = WM_USER + 100;
inline constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;
inline constexpr uint32_t WM_RBUTTONUP = 0x0205;

inline constexpr uint32_t kTrayIconId = 128;
inline constexpr int kAppIcon = 128;  // tray icon and the window's large icon
inline constexpr uint32_t kStatusTimerMs = 1000;
inline constexpr std::u16string_view kSheetCaption = u"Setting";
inline constexpr std::u16string_view kTrayTip = u"Quorvane";

// Busy texts and balloons of the commands.
inline constexpr std::u16string_view kWaitingNameText = u"Waiting input backup name...";
inline constexpr std::u16string_view kGeneratingText = u"Generating VHD file...";
inline constexpr std::u16string_view kMountingText = u"Mounting...";
inline constexpr std::u16string_view kUnmountingText = u"Unmounting...";
inline constexpr std::u16string_view kRestoringVolumesText = u"Restroring Volumes...";
inline constexpr std::u16string_view kInSystemRecoveryText = u"In System Recovery...";
inline constexpr std::u16string_view kSubmittedText = u"Custom Backup has been submitted.";
inline constexpr std::u16string_view kNoServerText = u"QVN Server isn't running.";
inline constexpr std::u16string_view kAnotherCustomText = u"Another Custom Backup is running.";
inline constexpr std::u16string_view kStartGenerateText = u"Start to generate VHD file.";
inline constexpr std::u16string_view kGenerateDoneText = u"Generate VHD file successfully.";
inline constexpr std::u16string_view kGenerateFailedText = u"Failed to Generate VHD file.";
inline constexpr std::u16string_view kRemoteCopyQuestion =
    u"Mount file under remote folder must generate a local copy first, it may take long time, "
    u"do you want to continue?";
inline constexpr std::u16string_view kStartMountText = u"Start mount...";
inline constexpr std::u16string_view kCannotMountRemoteText =
    u"Cannot mount file under remote folder.";
inline constexpr std::u16string_view kMountFailedText = u"Failed to mount.";
inline constexpr std::u16string_view kMountNoLetterText =
    u"Mount success without driver letter, please goto disk manager to set driver letter "
    u"manually.";
inline constexpr std::u16string_view kMountDoneText = u"Mount ?: successfully.";
inline constexpr std::u16string_view kStartUnmountText = u"Start unmount...";
inline constexpr std::u16string_view kUnmountDoneText = u"Ummount finished successfully.";
inline constexpr std::u16string_view kUnmountFailedText =
    u"Failed to ummount, please close explorer or other applecations and try again.";
inline constexpr std::u16string_view kUnmountSomeText =
    u"Not all volumes was ummounted successfully, please close explorer or other "
    u"applecations, try again then.";
inline constexpr std::u16string_view kNoMountLibraryText = u"Failed to ummount.";

// Balloons of the status poll.
inline constexpr std::u16string_view kCustomDoneText = u"Backup finished succussfully.";
inline constexpr std::u16string_view kNoAccessText =
    u"access destination deny, please check user and password.";
inline constexpr std::u16string_view kWriteFailedText = u"No space on destination volume.";
inline constexpr std::u16string_view kFailedText = u"Backup failed.";

// The user's settings as the sheet keeps them (passwords enciphered).
using BackupSettings = SettingsValues;

// The sheet's window. Its message boxes are owned by it.
class SheetView : public QuestionBoxes {
 public:
  // The window of page |index| (it exists as long as the view).
  virtual PageView* PageWindow(int index) = 0;
  virtual void SetActivePage(int index) = 0;
  virtual void ShowWindow(bool show) = 0;  // SW_SHOWNORMAL where it last was, or hidden
  virtual void SendToBottom() = 0;         // the bottom of the z-order
  virtual void BringToTop() = 0;
  [[nodiscard]] virtual Rect GetWindowRect() = 0;
  virtual void MoveWindow(int left, int top) = 0;  // size unchanged
  [[nodiscard]] virtual Point GetCursorPos() = 0;
  // Shows |menu| with its top-left corner at |at|; the chosen command, 0 none.
  virtual uint32_t TrackPopupMenu(const std::vector<MenuItem>& menu, Point at) = 0;
  // Posts WM_COMMAND |id| to the sheet: OnCommand once the program's loop runs.
  virtual void PostCommand(uint32_t id) = 0;
  // Calls OnTimer every |milliseconds|.
  virtual void StartTimer(uint32_t milliseconds) = 0;
  // The sheet closes: the program's loop ends.
  virtual void EndSheet() = 0;
  // Runs |dialog| modally, owned by the sheet; IDOK or IDCANCEL.
  virtual int RunAccountDialog(CChgAccountDlg* dialog) = 0;
  virtual int RunBackupNowDialog(CBackupNowDlg* dialog) = 0;
  virtual int RunGenVhdFileDialog(CGenVHDFileDlg* dialog) = 0;
  virtual int RunRestoreDialog(CRestoreVolDlg* dialog) = 0;
  // The sheet's window as the owner of a browse.
  [[nodiscard]] virtual platform::HWND WindowHandle() = 0;
};

// The production or test implementations of every seam.
struct ClientServices {
  TrayIcon* tray = nullptr;
  AccountLogon* logon = nullptr;
  EngineExports* engine = nullptr;
  Volumes* volumes = nullptr;
  HelpOpener* help = nullptr;
  UiPoster* poster = nullptr;
};

class CMOXLSheet : public PageSite {
 public:
  // Constructs the pages and loads the settings into the record and them.
  explicit CMOXLSheet(const ClientServices& services);
  // Joins a worker still running and removes the tray icon.
  ~CMOXLSheet() override;
  CMOXLSheet(const CMOXLSheet&) = delete;
  CMOXLSheet& operator=(const CMOXLSheet&) = delete;

  // Members of the long tray commands (their commands use them).
  uint32_t m_nUnmountId = 0;
  std::array<char16_t, 512> m_szImagePath{};
  std::array<char16_t, 512> m_szVhdFolder{};
  int StartMode = START_NORMAL;
  // The busy contract: a command sets m_bBusy to 1 and m_strBusyText on the
  // user-interface thread before its long work; the worker (from its thread)
  // or the command sets m_bBusy back to 0. While it is 1 the tray shows
  // m_strBusyText and neither menu nor window.
  std::atomic<int> m_bBusy{0};
  std::u16string m_strBusyText;
  int m_nLastStatus = 0;
  TrayIconData m_trayIconData;

  CSettingPage m_settingPage{this};
  CSourcePage m_sourcePage{this};
  CDestPage m_destPage{this};
  CAboutPage m_aboutPage{this};
  BackupSettings settings;

  // The application's main-window pointer (set by the start-up routine).
  void SetMainWindow(bool set) { main_window_ = set; }
  // The window exists: creates the pages and acts by StartMode. In
  // START_SETUP, and in START_NORMAL when the account is not proven, the
  // sheet has ended when this returns (ended()).
  void OnInitDialog(SheetView* view);
  [[nodiscard]] bool ended() const { return ended_; }
  [[nodiscard]] bool visible() const { return visible_; }

  // WM_TRAY_NOTIFY: a double click or a right button release on icon 128.
  void OnTrayNotify(uint32_t icon_id, uint32_t mouse_message);
  // Timer 1: the status poll and the reaping of an ended worker.
  void OnTimer();
  // WM_COMMAND from the tray menu or posted (IDOK, IDCANCEL).
  void OnCommand(uint32_t id);
  void OnBackupSetting();
  void OnExit();
  // The tray commands of the long work (sheet_commands.cc).
  void OnBackupNow();
  void OnGenerateVhdFile();
  void OnMount();
  // An Unmount item (32780 + drive index) or "&Unmount All" (32806).
  void OnUnmountCommand(uint32_t id);
  void OnRestoreVolumes();
  void OnSystemRecovery();
  // WM_SAVE_SETTINGS: the pages into the record, the record into the registry.
  void OnSaveSettings();
  // Writes the record; |local| is the Destination page's choice. 1 when the
  // key could be opened, else 0.
  int SaveSettingsToRegistry(int local);
  void LoadSettings();
  // A balloon on the tray icon, title "Quorvane"; |kind| NIIF_INFO,
  // NIIF_WARNING or NIIF_ERROR. User-interface thread only.
  void ShowBalloon(std::u16string_view text, uint32_t kind);
  // ShowBalloon from a worker thread: a queued call to the interface thread.
  void PostBalloon(std::u16string_view text, uint32_t kind);

  // The sheet's buttons and tabs. A page change (and OK) first takes the
  // current page's controls over; a refusal keeps the page.
  void PressOk();
  void PressCancel();
  void PressHelp();
  bool SelectPage(int index);
  [[nodiscard]] int active_page() const { return active_; }
  [[nodiscard]] PropertyPage& page(int index);

  // The worker slot: starts |work| (its result is the thread's exit code) on
  // the sheet's one worker thread. An ended worker not yet reaped is reaped
  // first; false, and nothing started, while one still runs or when no
  // thread can be created.
  bool StartWorker(std::function<uint32_t()> work);
  [[nodiscard]] bool HasWorker() const { return m_hWorkerThread != nullptr; }
  // A worker is in the slot and has not ended.
  [[nodiscard]] bool WorkerRunning() const {
    return m_hWorkerThread != nullptr && !m_hWorkerThread->ended();
  }
  [[nodiscard]] EngineExports& Engine() { return *services_.engine; }

  // PageSite.
  [[nodiscard]] bool HasMainWindow() const override { return main_window_; }
  void SendSaveSettings() override { OnSaveSettings(); }
  void HideMainWindow() override;
  int RunAccountDialog(CChgAccountDlg* dialog) override;
  [[nodiscard]] MessageBoxes& Messages() override { return *view_; }
  [[nodiscard]] HelpOpener& Help() override { return *services_.help; }
  [[nodiscard]] Volumes& VolumeFacts() override { return *services_.volumes; }
  [[nodiscard]] AccountLogon& Logon() override { return *services_.logon; }

 private:
  void ShowFromTray();
  // The current page takes its controls over (PSN_KILLACTIVE); false: it stays.
  bool CurrentPageLetsGo();
  // Sends |code| to every page that exists; true when one keeps the sheet open.
  bool PagesKeepSheetOpen(PageNotify code);
  void EndSheet();
  void ReapWorker();
  // The end of a command that browsed: a mapping its browse made is deleted
  // now, or, when it started a worker that reads through it, once the timer
  // has reaped that worker.
  void EndBrowseCommand(uint32_t mapped, char16_t letter, bool worker_started);
  // The start of a command that browses (|context|'s Kind set): the root,
  // the cursor, the sheet busy with |busy_text| and hidden, the browse into
  // |path|. True when something was chosen; the busy flag is cleared when
  // nothing was, and left alone when the shell could not be had.
  bool BrowseForCommand(BrowseContext* context, std::u16string_view busy_text, uint32_t flags,
                        std::span<char16_t, kBrowsePathUnits> path);
  // Both restore commands: the browse of |kind|, then the restore dialog in
  // |mode| while the sheet is busy with |busy_text|.
  void RunRestoreCommand(uint32_t kind, uint32_t mode, std::u16string_view busy_text);

  ClientServices services_;
  SheetView* view_ = nullptr;
  bool main_window_ = false;
  bool ended_ = false;
  bool visible_ = false;
  bool tray_added_ = false;
  int active_ = -1;
  std::unique_ptr<WorkerThread> m_hWorkerThread;
  // The drive letter of the share mapping the running worker reads through
  // (0 none), deleted when the worker is reaped.
  char16_t worker_mapping_ = 0;
};

// The workers of the sheet's commands; each shows its own balloon, clears
// m_bBusy and returns the engine's result as its exit code.
uint32_t GenerateVhdThreadProc(CMOXLSheet* sheet);
uint32_t MountThreadProc(CMOXLSheet* sheet);
uint32_t UnmountThreadProc(CMOXLSheet* sheet);

// The local copy MountThreadProc mounts: |folder|, a backslash unless it
// ends with one, the image's folder name, a backslash and the image's name
// with ".vhd" for its extension, where GenerateVHDFile wrote it. Empty when
// |image| has no folder name.
[[nodiscard]] std::u16string LocalCopyPath(std::u16string_view image, std::u16string_view folder);

// The start mode a command line asks for: its first character "s" setup, "a"
// auto (case-sensitive, nothing else looked at), else normal.
[[nodiscard]] int ParseStartMode(std::u16string_view command_line);

}  // namespace qvn
