// The reboot dialog CRebootDlg of System Recovery (dialog 111 "Reboot
// system"): Reboot, Cancel, and "Make CD", which builds the recovery CD image
// with the engine's MakeISO on a worker thread while the dialog is disabled
// (doc/client.md, "Restore Volumes and System Recovery").
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "client/core/client_seams.h"
#include "client/core/dialog_view.h"
#include "client/core/worker_thread.h"

namespace qvn {

inline constexpr int IDC_MAKE_CD = 1018;
inline constexpr uint32_t kDialogTimerMs = 1000;

inline constexpr std::u16string_view kRebootDialogText =
    u"Please insert QVN boot CD into CDROM, reboot system for recovery, if you don't have a boot "
    u"CD, please click \"Make CD\" to make one.";
inline constexpr std::u16string_view kIsoDoneText =
    u"Create boot ISO successfully, please burn QVNPE_x86.iso into CD, insert CD into CDROM, "
    u"click reboot then. Please make sure system will be booted from CDROM.";
inline constexpr std::u16string_view kNoAikText =
    u"Please download and install \"Microsoft Windows AIK\", try again then.";
inline constexpr std::u16string_view kIsoFailedText = u"Create boot CD failed.";
// The Windows Automated Installation Kit's download page, opened when MakeISO
// finds no kit.
inline constexpr std::u16string_view kAikDownloadPage =
    u"https://www.microsoft.com/en-us/download/details.aspx?id=5753";

// A window of a dialog with a worker: disabled while the worker runs, its
// one-second timer reaps it.
class WorkerDialogView : public DialogView {
 public:
  virtual void EnableWindow(bool enable) = 0;
  // Calls the presenter's OnTimer every |milliseconds|.
  virtual void StartTimer(uint32_t milliseconds) = 0;
};

// The worker of "Make CD": the exit code is MakeISO's result.
uint32_t MakeIsoThreadProc(EngineExports* engine);

class CRebootDlg {
 public:
  explicit CRebootDlg(EngineExports* engine) : engine_(engine) {}
  CRebootDlg(const CRebootDlg&) = delete;
  CRebootDlg& operator=(const CRebootDlg&) = delete;

  void OnInitDialog(WorkerDialogView* view);
  // "Make CD": disables the dialog and starts MakeIsoThreadProc.
  void OnBnClickedMakeCd();
  // Timer 1: an ended build enables the dialog again and tells its outcome.
  void OnTimer();
  // Reboot (IDOK) and Cancel end the dialog; not while the build runs.
  void OnOK();
  void OnCancel();

  [[nodiscard]] bool building() const { return m_hThread != nullptr; }

 private:
  EngineExports* engine_;
  WorkerDialogView* view_ = nullptr;
  std::unique_ptr<WorkerThread> m_hThread;
};

}  // namespace qvn
