// What the presenters of the commands' dialogs (Backup Now, the VHD output
// folder, the restore and the reboot dialogs) reach of their windows: the
// message boxes they own, a refresh of the controls after the presenter
// changed them, the end of the modal run, the window's place and the cursor,
// and the handle that owns a browse.
#pragma once

#include "client/core/client_seams.h"
#include "platform/shell.h"

namespace qvn {

class DialogView : public QuestionBoxes {
 public:
  // Shows the presenter's controls again.
  virtual void Refresh() = 0;
  // Ends the modal run with |result| (IDOK, IDCANCEL).
  virtual void EndDialog(int result) = 0;
  [[nodiscard]] virtual Rect GetWindowRect() = 0;
  virtual void MoveWindow(int left, int top) = 0;  // size unchanged, no repaint
  [[nodiscard]] virtual Point GetCursorPos() = 0;
  // The window as the owner of a browse.
  [[nodiscard]] virtual platform::HWND WindowHandle() = 0;
};

}  // namespace qvn
