/*
 * Shows the shell's items in a modal tree dialog and lets the browse callback steer it while it is
 * open. Each tree node stores its path and a flag telling whether its children have been loaded,
 * so folders are read only when expanded or when a path is looked up through them. Selection
 * changes in the tree, whether made by the user or by the callback, go out through the same
 * signal. Running the dialog shows it first, then announces it to the callback, then waits for the
 * user.
 */
#include "platform/shell_ui/qt_folder_browser.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/text.h"

namespace platform {
namespace {

constexpr int kItemPathRole = Qt::UserRole;
// True once a node needs no more loading: set from the start for files, and for folders when they
// are first filled.
constexpr int kFilledRole = Qt::UserRole + 1;

QString ToQ(std::u16string_view text) {
  // The length is passed explicitly because a view need not be null-terminated.
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

QIcon EntryIcon(const ItemIdList& item, bool folder) {
  QStyle* style = QApplication::style();
  // Must come before the length test, since the computer's empty path is also no longer than three
  // units.
  if (item.is_computer()) return style->standardIcon(QStyle::SP_ComputerIcon);
  if (item.path.size() <= 3) return style->standardIcon(QStyle::SP_DriveHDIcon);
  return style->standardIcon(folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
}

}  // namespace

// The handle is the widget pointer itself, so WidgetOf may be given only null or a value made
// here.
HWND WindowHandle(QWidget* widget) { return reinterpret_cast<HWND>(widget); }
QWidget* WidgetOf(HWND window) { return reinterpret_cast<QWidget*>(window); }

FolderBrowserDialog::FolderBrowserDialog(const BrowseInfo& info, QWidget* owner)
    : QDialog(owner), info_(info), include_files_((info.flags & BIF_BROWSEINCLUDEFILES) != 0) {
  setWindowTitle(QStringLiteral("Browse For Folder"));
  auto* layout = new QVBoxLayout(this);
  instruction_ = new QLabel(ToQ(info.title), this);
  instruction_->setWordWrap(true);
  layout->addWidget(instruction_);
  tree_ = new QTreeWidget(this);
  tree_->setHeaderHidden(true);
  tree_->setColumnCount(1);
  tree_->setMinimumSize(320, 320);
  // Long names scroll rather than being cut.
  tree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  tree_->header()->setStretchLastSection(false);
  layout->addWidget(tree_);
  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  cancel_ = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  ok_->setDefault(true);
  layout->addWidget(buttons);
  // accept is virtual, so a click runs this class's override and its check of the button state.
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

  QTreeWidgetItem* root = AddItem(nullptr, {info.root, ShellDisplayName(info.root), true});
  // Filled by hand because the itemExpanded handler is not connected yet.
  Fill(root);
  root->setExpanded(true);
  // Selected before the signal is connected, so the callback gets no BFFM_SELCHANGED ahead of
  // BFFM_INITIALIZED.
  tree_->setCurrentItem(root);
  connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { Fill(item); });
  connect(tree_, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
            if (current == nullptr || !info_.callback) return;
            // The callback receives a pointer to this local, valid only during the call; it must
            // copy the item to keep it.
            const ItemIdList item = ItemOf(current);
            (void)info_.callback(*this, BFFM_SELCHANGED, &item);
          });
}

QTreeWidgetItem* FolderBrowserDialog::AddItem(QTreeWidgetItem* parent, const ShellEntry& entry) {
  auto* item = parent == nullptr ? new QTreeWidgetItem(tree_) : new QTreeWidgetItem(parent);
  item->setText(0, ToQ(entry.display_name));
  item->setIcon(0, EntryIcon(entry.item, entry.folder));
  item->setData(0, kItemPathRole, ToQ(entry.item.path));
  item->setData(0, kFilledRole, !entry.folder);
  if (entry.folder) {
    // A drive keeps its expander until it is opened (a share may be slow to
    // list); a folder shows one only when it has something to show.
    const bool drive = entry.item.path.size() <= 3;
    item->setChildIndicatorPolicy(drive || HasShellChildren(entry.item, include_files_)
                                      ? QTreeWidgetItem::ShowIndicator
                                      : QTreeWidgetItem::DontShowIndicator);
  }
  return item;
}

void FolderBrowserDialog::Fill(QTreeWidgetItem* item) {
  if (item->data(0, kFilledRole).toBool()) return;
  // Marked before listing, so each node is listed at most once. A folder that came back empty is
  // not read again while the dialog lives.
  item->setData(0, kFilledRole, true);
  const std::vector<ShellEntry> children = ListShellChildren(ItemOf(item), include_files_);
  for (const ShellEntry& child : children) AddItem(item, child);
  if (children.empty()) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

ItemIdList FolderBrowserDialog::ItemOf(const QTreeWidgetItem* item) {
  return {item->data(0, kItemPathRole).toString().toStdU16String()};
}

QTreeWidgetItem* FolderBrowserDialog::FindItem(std::u16string_view path) {
  const std::optional<std::vector<ItemIdList>> chain = ShellItemsDownTo(path);
  if (!chain) return nullptr;
  QTreeWidgetItem* item = tree_->topLevelItem(0);
  const ItemIdList root = ItemOf(item);
  // Skips the levels above the browse's root. With root "C:\" and path "C:\a\b", the chain is
  // computer, "C:\", "C:\a", "C:\a\b"; the match is at 1 and the walk starts at 2.
  size_t at = 0;
  while (at < chain->size() && !((*chain)[at] == root)) ++at;
  if (at == chain->size()) return nullptr;  // not below the browse's root
  for (++at; at < chain->size(); ++at) {
    // Child nodes do not exist until their parent is filled, so this must precede the search.
    Fill(item);
    QTreeWidgetItem* next = nullptr;
    for (int i = 0; i < item->childCount(); ++i) {
      if (EqualsIgnoreCase(ItemOf(item->child(i)).path, (*chain)[at].path)) {
        next = item->child(i);
        break;
      }
    }
    if (next == nullptr) return nullptr;  // a hidden entry, or a file in a folder browse
    // Expands the parents along the way but not the item finally returned.
    item->setExpanded(true);
    item = next;
  }
  return item;
}

std::optional<ItemIdList> FolderBrowserDialog::Run() {
  // Shown before the callback runs, so that it can measure and move a window that already stands.
  show();
  if (info_.callback) (void)info_.callback(*this, BFFM_INITIALIZED, nullptr);
  if (exec() != QDialog::Accepted) return std::nullopt;
  const QTreeWidgetItem* current = tree_->currentItem();
  if (current == nullptr) return std::nullopt;
  return ItemOf(current);
}

RECT FolderBrowserDialog::GetWindowRect() {
  const QRect r = frameGeometry();
  // Computed from the width because QRect::right() is the last pixel inside, while a RECT's right
  // edge lies one past it: left 10 and width 100 give 110, not 109.
  return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

void FolderBrowserDialog::MoveWindow(int32_t left, int32_t top, int32_t width, int32_t height,
                                     bool repaint) {
  (void)repaint;
  const QRect frame = frameGeometry();
  if (width != frame.width() || height != frame.height()) {
    // resize() sets the size without the frame, so only the difference is applied. With a frame
    // 420 wide around a 400 wide interior, asking for 520 resizes the interior to 500.
    resize(size() + QSize(width - frame.width(), height - frame.height()));
  }
  move(left, top);
}

void FolderBrowserDialog::SetWindowText(std::u16string_view caption) {
  setWindowTitle(ToQ(caption));
}

void FolderBrowserDialog::SetSelection(std::u16string_view path) {
  if (QTreeWidgetItem* item = FindItem(path)) {
    // Runs the callback through currentItemChanged before returning. Selecting the item that is
    // already current emits nothing, so a callback that repeats its own selection does not
    // recurse.
    tree_->setCurrentItem(item);
    tree_->scrollToItem(item);
  }
}

void FolderBrowserDialog::SetExpanded(std::u16string_view path) {
  // For a node not yet loaded, the itemExpanded handler then fills it.
  if (QTreeWidgetItem* item = FindItem(path)) item->setExpanded(true);
}

void FolderBrowserDialog::EnableOk(bool enable) { ok_->setEnabled(enable); }

void FolderBrowserDialog::accept() {
  // Guards every route to acceptance, not just the button, so a disabled OK keeps the dialog open.
  if (ok_->isEnabled()) QDialog::accept();
}

std::optional<ItemIdList> QtFolderBrowser::Browse(const BrowseInfo& info) {
  // Lives only for this call; the chosen item is returned by value and outlasts it.
  FolderBrowserDialog dialog(info, WidgetOf(info.owner));
  return dialog.Run();
}

}  // namespace platform
