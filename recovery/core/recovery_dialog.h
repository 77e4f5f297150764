// The recovery client's window CQVNDRClientDlg as a presenter: the images of
// one recovery point with their destinations, the 30-second countdown that
// starts a restore by itself, the restore worker (the shared restore run,
// client/core/restore_run.h) and the reboot with the Windows PE tool; and
// its countdown window CAutoStartDlg (doc/recovery-client.md). The views are
// in recovery/ui; everything that decides is here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/browse.h"
#include "client/core/client_seams.h"
#include "client/core/recovery_handoff.h"
#include "client/core/restore_list.h"
#include "client/core/restore_run.h"
#include "client/core/volume_utils.h"
#include "client/core/worker_thread.h"

namespace qvn {

// The program's name: the caption of its message boxes.
inline constexpr std::u16string_view kRecoveryAppName = u"QVNDRClient";
inline constexpr std::u16string_view kRecoveryCaption = u"Restore Volumes";
inline constexpr std::u16string_view kAutoStartCaption = u"Auto start...";
inline constexpr std::u16string_view kCountdownText =
    u"Restore will be started automatically after %d seconds.";
inline constexpr std::u16string_view kRebootCommand = u"wpeutil reboot";
inline constexpr std::u16string_view kAboutItemText = u"&About QVNDRClient...";
inline constexpr int kCountdownSeconds = 30;
inline constexpr uint32_t kRecoveryTimerMs = 1000;
inline constexpr size_t kImageNameChars = 63;
// The list's columns (client/core/restore_list.h).
inline constexpr int kRecoveryColumnCount = kRestoreColumnCount;

// The engine's restore path as the recovery client carries it.
class RecoveryEngine : public VolumeRestorer {
 public:
  // FindDriverLetter: 2..25 the index of the fixed volume the image came
  // from, 0 none, -1 the image cannot be read; *length the recorded source
  // volume length.
  [[nodiscard]] virtual int32_t FindDriverLetter(std::u16string_view image, int64_t* length) = 0;
};

// CreateProc: runs a command line hidden and waits for it.
class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  virtual void Run(std::u16string_view command_line) = 0;
};

class CAutoStartDlg;
class CMapDlg;

// The countdown window's view.
class AutoStartView {
 public:
  virtual ~AutoStartView() = default;
  virtual void Refresh() = 0;
  // Posts IDOK to the window: it ends with IDOK once its loop runs.
  virtual void PostOk() = 0;
};

// CAutoStartDlg: static 1000 and Cancel; its OK comes from the main dialog's
// timer.
class CAutoStartDlg {
 public:
  struct Controls {
    std::u16string text;  // static 1000, empty until the first tick
  };
  [[nodiscard]] Controls& controls() { return controls_; }
  // The window is open (its static exists) while a view is set.
  void SetView(AutoStartView* view) { view_ = view; }
  [[nodiscard]] AutoStartView* view() const { return view_; }

 private:
  Controls controls_;
  AutoStartView* view_ = nullptr;
};

// The main dialog's window. Its message boxes belong to it.
class RecoveryDialogView : public MessageBoxes {
 public:
  // Shows the presenter's controls.
  virtual void Refresh() = 0;
  // Yes and No; IDYES or IDNO.
  [[nodiscard]] virtual int Ask(std::u16string_view text) = 0;
  // Posts WM_AUTO_START (OnAutoStart) or the Restore button's WM_COMMAND
  // (OnBnClickedRestore) to the dialog.
  virtual void PostAutoStart() = 0;
  virtual void PostRestore() = 0;
  // Runs |dialog| modally, owned by the main dialog (which is disabled
  // meanwhile and keeps its timer); IDOK or IDCANCEL.
  virtual int RunAutoStart(CAutoStartDlg* dialog) = 0;
  // Runs the share mapping |dialog| modally, owned by the main dialog; IDOK
  // or IDCANCEL.
  virtual int RunMapDialog(CMapDlg* dialog) = 0;
  // The mouse position in screen coordinates, and the window as the owner of
  // a browse.
  [[nodiscard]] virtual Point GetCursorPos() = 0;
  [[nodiscard]] virtual platform::HWND WindowHandle() = 0;
  // Calls OnTimer every |milliseconds|.
  virtual void StartTimer(uint32_t milliseconds) = 0;
  // Ends the modal run: the program ends.
  virtual void EndDialog(int result) = 0;
  // The progress bar (control 1023), for the restore worker.
  [[nodiscard]] virtual std::weak_ptr<ProgressView> Progress() = 0;
};

struct RecoveryServices {
  Volumes* volumes = nullptr;
  RecoveryEngine* engine = nullptr;
  ProgramRunner* runner = nullptr;
  UiPoster* poster = nullptr;  // the worker's synchronous calls into the dialog
};

// The callback of Select...'s browse. On BFFM_INITIALIZED it pre-selects
// the computer's recovery point root below Destination as the settings key
// holds it (read into 512 bytes and terminated there; no share is connected,
// and under Windows PE there is no key, so nothing is pre-selected), the
// whole path cut to 255 characters; the rest is BrowseCallbackProc's for
// context.Kind (BROWSE_RESELECT: bottom-left corner at context.Cursor,
// "Restore Volumes", OK only on a recovery point folder). Always 0.
int RecoveryBrowseCallbackProc(platform::BrowseWindow& window, uint32_t message,
                               const platform::ItemIdList* item, const BrowseContext& context);

class CQVNDRClientDlg {
 public:
  using Row = RestoreListRow;
  struct Controls {
    std::u16string title{kRecoveryCaption};
    std::vector<Row> rows;  // list 1012
    std::u16string status;  // static 1015
    bool reboot = false;    // box 1011, "Reboot when finish"
    bool enabled = true;    // the whole dialog
  };

  explicit CQVNDRClientDlg(const RecoveryServices& services);
  // A worker still running is waited for.
  ~CQVNDRClientDlg();
  CQVNDRClientDlg(const CQVNDRClientDlg&) = delete;
  CQVNDRClientDlg& operator=(const CQVNDRClientDlg&) = delete;

  RecoveryHandoff m_handoff{};  // the newest record, from the start
  std::u16string m_path;        // the recovery point folder listed and restored
  // The countdown started the restore now running (or the last one): its
  // run asks no "ALL DATA" question. Cleared when that worker is reaped, so
  // a restore the user starts afterwards asks.
  int m_auto = 0;
  int m_countdown = kCountdownSeconds;
  std::unique_ptr<CAutoStartDlg> m_autoStartDlg;

  [[nodiscard]] Controls& controls() { return controls_; }

  void OnInitDialog(RecoveryDialogView* view);
  // Rows from m_handoff, ticked; 1 when a row was added.
  int FillListFromHandoff();
  // Rows from the images in m_path, unticked, 26 at most.
  void FillListFromFolder();
  // WM_DEST_CHANGED: the sizes of the volume the cell names.
  void OnDestinationChanged(int row, int column);
  // WM_AUTO_START: the countdown window, then the restore when it ends with OK.
  void OnAutoStart();
  // Timer 1: the countdown's tick, the reaping of an ended worker, the reboot.
  void OnTimer();
  // Button 1013: the dialog disabled, the worker started.
  void OnBnClickedRestore();
  // Button 1016: the share mapping dialog; the list stays as it is.
  void OnBnClickedMap();
  // Button 3, "Select...": the folder browser from My Computer; a chosen
  // recovery point becomes m_path and its images the list (unticked, no
  // countdown). A cancelled browse changes nothing.
  void OnBnClickedSelect();
  // Cancel, Esc or the close box: refused while the worker runs.
  void OnCancel();
  [[nodiscard]] bool HasWorker() const { return worker_ != nullptr; }

 private:
  void SetTitleFromPath();
  [[nodiscard]] FindImageVolume Finder() const;
  int RestoreThreadProc(RestoreRun& run, bool automatic, bool reboot);

  RecoveryServices services_;
  RecoveryDialogView* view_ = nullptr;
  Controls controls_;
  std::unique_ptr<WorkerThread> worker_;
  std::unique_ptr<ListRunWindow> window_;
};

}  // namespace qvn
