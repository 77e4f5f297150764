// The shell's folder browser window in Qt: a modal dialog with the browse's
// instruction above a tree of the namespace (My Computer, the host's drive
// letters, their folders and, for BIF_BROWSEINCLUDEFILES, files), OK and
// Cancel. It runs the browse protocol of platform/shell.h: the callback
// places it, selects, expands, titles it and turns OK on and off.
#pragma once

#include <QDialog>
#include <optional>

#include "platform/shell.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace platform {

// A window handle of a Qt widget, and back (null for null).
[[nodiscard]] HWND WindowHandle(QWidget* widget);
[[nodiscard]] QWidget* WidgetOf(HWND window);

// One browse window. Exposed for the views' tests.
class FolderBrowserDialog : public QDialog, public BrowseWindow {
 public:
  FolderBrowserDialog(const BrowseInfo& info, QWidget* owner);

  // Shows the window, runs the callback's BFFM_INITIALIZED and then the
  // modal loop. The chosen item, or nullopt for Cancel.
  std::optional<ItemIdList> Run();

  // BrowseWindow.
  RECT GetWindowRect() override;
  void MoveWindow(int32_t left, int32_t top, int32_t width, int32_t height, bool repaint) override;
  void SetWindowText(std::u16string_view caption) override;
  void SetSelection(std::u16string_view path) override;
  void SetExpanded(std::u16string_view path) override;
  void EnableOk(bool enable) override;

  // OK and Enter choose only while OK is enabled.
  void accept() override;

  // The item of |path| in the tree, its parents expanded (filled on demand);
  // null when it is not in the namespace below the root.
  QTreeWidgetItem* FindItem(std::u16string_view path);
  [[nodiscard]] static ItemIdList ItemOf(const QTreeWidgetItem* item);

  QLabel* instruction_;
  QTreeWidget* tree_;
  QPushButton* ok_;
  QPushButton* cancel_;

 private:
  QTreeWidgetItem* AddItem(QTreeWidgetItem* parent, const ShellEntry& entry);
  void Fill(QTreeWidgetItem* item);

  const BrowseInfo& info_;
  bool include_files_;
};

// The browser installed with SetFolderBrowserUi by a program with widgets.
class QtFolderBrowser : public FolderBrowserUi {
 public:
  std::optional<ItemIdList> Browse(const BrowseInfo& info) override;
};

}  // namespace platform
