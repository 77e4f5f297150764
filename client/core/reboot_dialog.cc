#include "client/core/reboot_dialog.h"

#include "platform/shell.h"

namespace qvn {

uint32_t MakeIsoThreadProc(EngineExports* engine) {
  return static_cast<uint32_t>(engine->MakeISO());
}

void CRebootDlg::OnInitDialog(WorkerDialogView* view) {
  view_ = view;
  view_->StartTimer(kDialogTimerMs);
}

void CRebootDlg::OnBnClickedMakeCd() {
  if (m_hThread) return;  // disabled: the build runs
  view_->EnableWindow(false);
  EngineExports* engine = engine_;
  auto thread = std::make_unique<WorkerThread>();
  // No thread: no timer would ever find it ended and enable the dialog
  // again, so that is done here, with the build's failure.
  if (!thread->Start([engine] { return MakeIsoThreadProc(engine); })) {
    view_->EnableWindow(true);
    view_->ShowMessage(kIsoFailedText);
    return;
  }
  m_hThread = std::move(thread);
}

void CRebootDlg::OnTimer() {
  if (!m_hThread || !m_hThread->ended()) return;
  view_->EnableWindow(true);
  const int32_t result = static_cast<int32_t>(m_hThread->Join());
  m_hThread.reset();
  switch (result) {
    case 0:
      view_->ShowMessage(kIsoDoneText);
      break;
    case -2:
      (void)platform::ShellExecute(view_->WindowHandle(), u"open", kAikDownloadPage, u"", u"",
                                   platform::SW_SHOWNORMAL);
      view_->ShowMessage(kNoAikText);
      break;
    default:
      view_->ShowMessage(kIsoFailedText);
      break;
  }
}

void CRebootDlg::OnOK() {
  if (!m_hThread) view_->EndDialog(IDOK);
}

void CRebootDlg::OnCancel() {
  if (!m_hThread) view_->EndDialog(IDCANCEL);
}

}  // namespace qvn
