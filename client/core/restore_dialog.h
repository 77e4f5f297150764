// The restore dialog CRestoreVolDlg (dialog 107 "Restore Volumes") as a
// presenter, in its two modes: Restore Volumes writes the ticked images onto
// the chosen volumes in place; System Recovery checks the images and fills
// the hand-off record for the recovery CD, then offers the reboot dialog,
// whose Reboot writes "QVNDR.inf" and restarts the computer (doc/client.md,
// "Restore Volumes and System Recovery").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_seams.h"
#include "client/core/reboot_dialog.h"
#include "client/core/recovery_handoff.h"
#include "client/core/restore_list.h"
#include "client/core/restore_run.h"
#include "client/core/volume_utils.h"
#include "client/core/worker_thread.h"

namespace qvn {

inline constexpr uint32_t kModeRestoreVolumes = 0;
inline constexpr uint32_t kModeSystemRecovery = 1;
inline constexpr int IDC_RESTORE = 1013;
inline constexpr int IDC_RESTORE_STATUS = 1015;
inline constexpr int IDC_RESTORE_PROGRESS = 1023;

inline constexpr std::u16string_view kRestoreDialogCaption = u"Restore Volumes";
inline constexpr std::u16string_view kCheckingText = u"Checking %s...";
inline constexpr std::u16string_view kCheckText = u"Check ";
inline constexpr std::u16string_view kCheckSomeFailedText =
    u"failed, do you want to just restore other volumes?";
inline constexpr std::u16string_view kCheckAllFailedText = u"failed, no volume will be restore.";
inline constexpr std::u16string_view kNothingSelectedText = u"No volume is selected to restore.";
inline constexpr std::u16string_view kRebootFailedText =
    u"Failed to reboot OS, please restart system manually.";
inline constexpr std::u16string_view kShutdownMachine = u"127.0.0.1";

// The restore dialog's window.
class RestoreDialogView : public WorkerDialogView {
 public:
  // The progress bar (control 1023), which the restore worker drives.
  [[nodiscard]] virtual std::weak_ptr<ProgressView> Progress() = 0;
  // Runs |dialog| modally, owned by the restore dialog; IDOK (Reboot) or IDCANCEL.
  virtual int RunRebootDialog(CRebootDlg* dialog) = 0;
};

struct RestoreDialogServices {
  EngineExports* engine = nullptr;
  Volumes* volumes = nullptr;
  UiPoster* poster = nullptr;  // the worker's synchronous calls into the dialog
};

class CRestoreVolDlg {
 public:
  using Row = RestoreListRow;
  struct Controls {
    std::u16string title{kRestoreDialogCaption};
    int columns = kRestoreColumnCount;  // 2 in System Recovery mode
    std::vector<Row> rows;              // list 1012
    std::u16string status;              // static 1015
    bool enabled = true;                // the whole dialog
  };

  explicit CRestoreVolDlg(const RestoreDialogServices& services);
  // A worker still running is waited for; the share mappings "Select..."
  // made are deleted.
  ~CRestoreVolDlg();
  CRestoreVolDlg(const CRestoreVolDlg&) = delete;
  CRestoreVolDlg& operator=(const CRestoreVolDlg&) = delete;

  std::u16string m_path;  // the recovery point folder
  uint32_t m_mode = kModeRestoreVolumes;
  RecoveryHandoff m_handoff{};  // filled by a System Recovery run

  [[nodiscard]] Controls& controls() { return controls_; }

  // The columns by the mode, the rows of m_path, timer 1 every second.
  void OnInitDialog(RestoreDialogView* view);
  // The title and the rows from the images of m_path, unticked; in Restore
  // Volumes mode each image's own volume proposed as its destination unless
  // it is the system drive.
  void FillListFromFolder();
  // WM_DEST_CHANGED (the list set a destination): its sizes and length.
  void OnDestinationChanged(int row, int column);
  // The user ticked or cleared a row.
  void OnRowChecked(int row, bool checked);
  // Button 3 "Select...": another recovery point, the list filled again.
  void OnBnClickedSelect();
  // Button 1013 "Restore": the dialog disabled, the worker started.
  void OnBnClickedRestore();
  // Timer 1: an ended worker is reaped and the dialog enabled; a System
  // Recovery run that gave 0 goes on to the reboot dialog.
  void OnTimer();
  // Cancel, Esc or the close box: refused while the worker runs.
  void OnCancel();
  [[nodiscard]] bool HasWorker() const { return m_hThread != nullptr; }

 private:
  class Restorer;
  // The worker: 0, or -1 when it stopped early or (Restore Volumes) no
  // volume came back.
  int RestoreThreadProc(std::vector<Row> rows);
  // The image check of a local store; false when the run ends there.
  bool CheckImages(RestoreRun& run);
  void FillHandoff(RestoreRun& run, bool local);
  void Reboot();

  RestoreDialogServices services_;
  RestoreDialogView* view_ = nullptr;
  Controls controls_;
  std::unique_ptr<ListRunWindow> window_;
  std::unique_ptr<Restorer> restorer_;
  std::unique_ptr<WorkerThread> m_hThread;
  std::weak_ptr<ProgressView> progress_;  // taken when the worker starts
  std::vector<char16_t> mappings_;        // letters "Select..." connected
};

// Whether |path| lies on a local store: it begins with a drive letter, a
// colon and a backslash, and that drive is fixed, removable or a CD-ROM.
[[nodiscard]] bool IsLocalStorePath(std::u16string_view path);

}  // namespace qvn
