// The reboot dialog: "Make CD" builds on a worker while the dialog is
// disabled and cannot be closed, and the timer tells each outcome of MakeISO.
#include "client/core/reboot_dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/host.h"
#include "platform/shell.h"
#include "tests/support/client_fakes.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

// The timer's ticks until the build is reaped.
void Reap(CRebootDlg* dialog) {
  // The loop is bounded at 2000 rounds of at least 1 ms, so a build that never ends fails the test
  // instead of hanging it.
  for (int i = 0; i < 2000 && dialog->building(); ++i) {
    dialog->OnTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A failed ASSERT returns from Reap alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  ASSERT_FALSE(dialog->building());
}

TEST(RebootDialogTest, MakeCdTellsEachOutcomeAndOpensTheKitsPageWithoutAKit) {
  test::TempHost host;
  ASSERT_TRUE(platform::SetMachineFact("ShellOpener", u""));
  const struct {
    int32_t result;
    std::u16string_view message;
  } cases[] = {{0, kIsoDoneText},
               {-2, kNoAikText},
               {-1, kIsoFailedText},
               {-3, kIsoFailedText},
               {7, kIsoFailedText}};
  test::FakeEngine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // The engine is shared by the five cases while dialog and view are new, so its call count adds
    // up and each message list starts empty.
    engine.make_iso_result = c.result;
    CRebootDlg dialog(&engine);
    test::FakeWorkerDialogView view;
    dialog.OnInitDialog(&view);
    EXPECT_EQ(view.timer_ms, 1000u);
    dialog.OnBnClickedMakeCd();
    ASSERT_NO_FATAL_FAILURE(Reap(&dialog));
    EXPECT_TRUE(view.enabled);
    EXPECT_EQ(view.messages, std::vector<std::u16string>{std::u16string(c.message)});
    EXPECT_EQ(view.result, 0) << "the dialog stays open";
  }
  EXPECT_EQ(engine.make_iso_calls, 5);
  // The shell's request list also spans all five cases; the single entry belongs to the -2 row.
  const std::vector<platform::ShellRequest> opened = platform::ListShellRequests();
  ASSERT_EQ(opened.size(), 1u) << "only for the missing kit";
  EXPECT_EQ(opened[0].verb, u"open");
  EXPECT_EQ(opened[0].file, kAikDownloadPage);
  EXPECT_EQ(opened[0].show, platform::SW_SHOWNORMAL);
}

TEST(RebootDialogTest, WhileTheBuildRunsTheDialogIsDisabledAndStaysOpen) {
  test::TempHost host;
  test::FakeEngine engine;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This runs inside the engine's call on the worker and holds the build open until release is
  // set, so the checks below don't depend on timing.
  engine.before_call = [&] { released.wait(); };
  CRebootDlg dialog(&engine);
  test::FakeWorkerDialogView view;
  dialog.OnInitDialog(&view);
  dialog.OnBnClickedMakeCd();
  EXPECT_FALSE(view.enabled);
  dialog.OnBnClickedMakeCd();  // a second click starts nothing
  dialog.OnOK();
  dialog.OnCancel();
  // A tick while the worker is still blocked must neither reap it nor enable the view.
  dialog.OnTimer();
  EXPECT_EQ(view.result, 0);
  EXPECT_FALSE(view.enabled);
  release.set_value();
  ASSERT_NO_FATAL_FAILURE(Reap(&dialog));
  EXPECT_EQ(engine.make_iso_calls, 1);
  EXPECT_TRUE(view.enabled);
  dialog.OnOK();
  EXPECT_EQ(view.result, IDOK);

  {
    // No thread for the build: the dialog stays usable and says so.
    const platform::ScopedFault fault(platform::FaultCall::kCreateThread, u"",
                                      platform::ERROR_NOT_ENOUGH_MEMORY);
    CRebootDlg failed(&engine);
    test::FakeWorkerDialogView failed_view;
    failed.OnInitDialog(&failed_view);
    failed.OnBnClickedMakeCd();
    // There is no Reap here: with no thread started, the click itself has to leave the dialog
    // enabled and show the message.
    EXPECT_FALSE(failed.building());
    EXPECT_TRUE(failed_view.enabled);
    EXPECT_EQ(failed_view.messages, std::vector<std::u16string>{std::u16string(kIsoFailedText)});
    // The count is still 1 from the first dialog's build, so the engine was not reached without a
    // worker.
    EXPECT_EQ(engine.make_iso_calls, 1);
  }

  CRebootDlg cancelled(&engine);
  test::FakeWorkerDialogView cancelled_view;
  cancelled.OnInitDialog(&cancelled_view);
  cancelled.OnCancel();
  EXPECT_EQ(cancelled_view.result, IDCANCEL);
}

}  // namespace
}  // namespace qvn
