/*
 * Builds the pages of the settings window and keeps three of them in step with their presenters;
 * the last shows fixed text. An input handler stores the new value in page_->controls() or calls a
 * presenter method, and Refresh copies the controls the other way, into the widgets. The
 * constructors read no state from the presenter, so a page shows its values only after a first
 * Refresh. Refresh must not pass for user input: most handlers hang on signals Qt sends for the
 * user alone, and the others are held off with a signal blocker or a flag.
 */
#include "client/ui/page_widgets.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "client/core/account_dialog.h"
#include "client/ui/qt_support.h"

namespace qvn {
namespace {

// The object name is the same on each page that calls this, so a lookup by name has to start from
// the page wanted. 32 by 32 is an upper limit, as QIcon::pixmap may return a smaller image.
QLabel* PageIcon(int id, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(ResourceIcon(id).pixmap(32, 32));
  label->setObjectName(QStringLiteral("icon1004"));
  return label;
}

// An edit that takes digits only.
QLineEdit* NumberEdit(QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  // The pattern also matches an empty text, and it sets no limit on length or value, so the
  // presenter can receive "" or a very long number.
  edit->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
  // Room for about seven digits; the width does not limit what can be typed.
  edit->setFixedWidth(edit->fontMetrics().horizontalAdvance(QStringLiteral("0000000")) + 12);
  return edit;
}

QLabel* Text(std::u16string_view text, QWidget* parent) {
  return new QLabel(ToQString(text), parent);
}

// The page's icon at the top left, its content beside it.
QHBoxLayout* IconRow(int icon, QWidget* page) {
  // Constructing the layout with |page| installs it as the page's layout, so this can be called
  // once per page. The caller adds the content to the returned row.
  auto* row = new QHBoxLayout(page);
  auto* icon_column = new QVBoxLayout;
  icon_column->addWidget(PageIcon(icon, page));
  icon_column->addStretch();
  row->addLayout(icon_column);
  return row;
}

// Writes only a text that differs, because setText moves the cursor to the end and drops the
// selection. For example, typing 5 between the digits of "12" gives "152", which textEdited stores
// in the controls; a Refresh then finds both equal and the cursor stays behind the 5.
void SetText(QLineEdit* edit, std::u16string_view text) {
  const QString q = ToQString(text);
  if (edit->text() != q) edit->setText(q);
}

}  // namespace

// ---------------------------------------------------------------------------
// General

GeneralPageWidget::GeneralPageWidget(CSettingPage* page, QWidget* parent)
    : QWidget(parent), page_(page) {
  QHBoxLayout* row = IconRow(kPageIcons[kGeneralPage], this);
  auto* content = new QVBoxLayout;
  row->addLayout(content, 1);

  auto* schedule = new QGroupBox(QStringLiteral("Backup Schedule"), this);
  auto* schedule_grid = new QGridLayout(schedule);
  frequency_ = new QComboBox(schedule);
  // The presenter gets the item's index and not its text, so the items must stay in the order of
  // kFrequencyItems. The same holds for MaintainTimeItem below.
  for (std::u16string_view item : kFrequencyItems) frequency_->addItem(ToQString(item));
  maintain_time_ = new QComboBox(schedule);
  for (int i = 0; i < kMaintainTimeItems; ++i)
    maintain_time_->addItem(ToQString(MaintainTimeItem(i)));
  maintain_time_->setMaxVisibleItems(12);
  schedule_grid->addWidget(Text(u"Backup data every", schedule), 0, 0);
  schedule_grid->addWidget(frequency_, 0, 1);
  schedule_grid->addWidget(Text(u"Daily backup is at", schedule), 1, 0);
  schedule_grid->addWidget(maintain_time_, 1, 1);
  schedule_grid->setColumnStretch(2, 1);
  content->addWidget(schedule);

  auto* prune = new QGroupBox(QStringLiteral("Prune Options"), this);
  auto* prune_grid = new QGridLayout(prune);
  daily_prune_days_ = NumberEdit(prune);
  prune_days_ = NumberEdit(prune);
  prune_always_ =
      new QCheckBox(QStringLiteral("Prune backups always, when used space exceeds"), prune);
  space_present_ = NumberEdit(prune);
  prune_grid->addWidget(Text(u"Prune real time backups older than", prune), 0, 0);
  prune_grid->addWidget(daily_prune_days_, 0, 1);
  prune_grid->addWidget(Text(u"days.", prune), 0, 2);
  prune_grid->addWidget(Text(u"Prune daily backups older than", prune), 1, 0);
  prune_grid->addWidget(prune_days_, 1, 1);
  prune_grid->addWidget(Text(u"days.", prune), 1, 2);
  prune_grid->addWidget(prune_always_, 2, 0, 1, 3);
  auto* space_row = new QHBoxLayout;
  space_row->addSpacing(20);
  space_row->addWidget(space_present_);
  space_row->addWidget(Text(u"% of total space on destination volume.", prune));
  space_row->addStretch();
  prune_grid->addLayout(space_row, 3, 0, 1, 3);
  // Column 3 is empty and takes the spare width, which keeps the edits next to their "days."
  // labels.
  prune_grid->setColumnStretch(3, 1);
  content->addWidget(prune);

  change_account_ = new QPushButton(QStringLiteral("Change System Account"), this);
  auto* account_row = new QHBoxLayout;
  account_row->addWidget(change_account_);
  account_row->addStretch();
  content->addLayout(account_row);
  run_option_ = new QCheckBox(QStringLiteral("Show tray icon when current account login"), this);
  content->addWidget(run_option_);
  content->addStretch();

  // Each call puts its second widget right after its first in the focus chain, so the pairs have
  // to follow one another without a gap. A control added to the page needs its place in this
  // chain.
  QWidget::setTabOrder(frequency_, maintain_time_);
  QWidget::setTabOrder(maintain_time_, daily_prune_days_);
  QWidget::setTabOrder(daily_prune_days_, prune_days_);
  QWidget::setTabOrder(prune_days_, prune_always_);
  QWidget::setTabOrder(prune_always_, space_present_);
  QWidget::setTabOrder(space_present_, change_account_);
  QWidget::setTabOrder(change_account_, run_option_);

  // activated is sent when the user picks an item, even the one already shown, and not when
  // Refresh calls setCurrentIndex.
  connect(frequency_, &QComboBox::activated, this,
          [this](int index) { page_->controls().frequency = index; });
  connect(maintain_time_, &QComboBox::activated, this,
          [this](int index) { page_->controls().maintain_time = index; });
  connect(daily_prune_days_, &QLineEdit::textEdited, this,
          [this](const QString& t) { page_->controls().daily_prune_days = FromQString(t); });
  connect(prune_days_, &QLineEdit::textEdited, this,
          [this](const QString& t) { page_->controls().prune_days = FromQString(t); });
  connect(space_present_, &QLineEdit::textEdited, this,
          [this](const QString& t) { page_->controls().space_present = FromQString(t); });
  connect(prune_always_, &QCheckBox::clicked, this, [this](bool checked) {
    // Stored before the call: OnPruneAlwaysClicked takes no argument, so the presenter can learn
    // the new state only from the controls.
    page_->controls().prune_always = checked;
    page_->OnPruneAlwaysClicked();
  });
  // toggled, unlike clicked, is also sent by setChecked, so this handler depends on the blocker in
  // Refresh.
  connect(run_option_, &QCheckBox::toggled, this,
          [this](bool checked) { page_->controls().run_option = checked; });
  connect(change_account_, &QPushButton::clicked, this, [this] { page_->OnChangeSystemAccount(); });
}

void GeneralPageWidget::Refresh() {
  const CSettingPage::Controls& c = page_->controls();
  // The blockers hold until Refresh returns. |c| refers to the presenter's live controls, and
  // without b4 setChecked would write to them through the toggled handler while they are being
  // copied. The line edits need none, since textEdited does not follow setText.
  const QSignalBlocker b1(frequency_), b2(maintain_time_), b3(prune_always_), b4(run_option_);
  frequency_->setCurrentIndex(c.frequency);
  maintain_time_->setCurrentIndex(c.maintain_time);
  SetText(daily_prune_days_, c.daily_prune_days);
  SetText(prune_days_, c.prune_days);
  SetText(space_present_, c.space_present);
  space_present_->setEnabled(c.space_present_enabled);
  prune_always_->setChecked(c.prune_always);
  run_option_->setVisible(c.run_option_visible);
  run_option_->setChecked(c.run_option);
}

// Takes the user to the edit with this resource id, with its text selected so that typing replaces
// it. Any other id is ignored, including those of the page's combo boxes.
void GeneralPageWidget::Focus(int control_id) {
  QLineEdit* edit = control_id == IDC_DAILY_PRUNE_DAYS ? daily_prune_days_
                    : control_id == IDC_PRUNE_DAYS     ? prune_days_
                    : control_id == IDC_SPACE_PRESENT  ? space_present_
                                                       : nullptr;
  if (edit == nullptr) return;
  edit->setFocus(Qt::OtherFocusReason);
  edit->selectAll();
}

// ---------------------------------------------------------------------------
// Source

SourcePageWidget::SourcePageWidget(CSourcePage* page, QWidget* parent)
    : QWidget(parent), page_(page) {
  QHBoxLayout* row = IconRow(kPageIcons[kSourcePage], this);
  auto* group = new QGroupBox(QStringLiteral("Backup Configuration"), this);
  row->addWidget(group, 1);
  auto* layout = new QVBoxLayout(group);
  full_server_ = new QRadioButton(QStringLiteral("Full Server"), group);
  layout->addWidget(full_server_);
  auto* full_text =
      Text(u"I want to back up all my server data applications\nand system state.", group);
  full_text->setContentsMargins(20, 0, 0, 0);
  layout->addWidget(full_text);
  custom_ = new QRadioButton(QStringLiteral("Custom"), group);
  layout->addWidget(custom_);
  auto* custom_text = Text(u"I want to exclude some volumes from backup.", group);
  custom_text->setContentsMargins(20, 0, 0, 0);
  layout->addWidget(custom_text);
  // The group is exclusive: checking one button unchecks the other, and the checked one cannot be
  // unchecked by itself. Refresh has to work within that rule.
  auto* radios = new QButtonGroup(this);
  radios->addButton(full_server_);
  radios->addButton(custom_);

  volumes_ = new QTreeWidget(group);
  volumes_->setColumnCount(3);
  volumes_->setHeaderLabels(
      {QStringLiteral("Volumes"), QStringLiteral("Status"), QStringLiteral("Size")});
  volumes_->setRootIsDecorated(false);
  volumes_->setAllColumnsShowFocus(true);
  volumes_->setSelectionBehavior(QAbstractItemView::SelectRows);
  volumes_->header()->setStretchLastSection(false);
  volumes_->header()->resizeSection(0, 160);
  volumes_->header()->resizeSection(1, 100);
  volumes_->header()->resizeSection(2, 80);
  layout->addWidget(volumes_, 1);

  exclude_dest_ = new QCheckBox(QStringLiteral("Exclude Destination from backup."), group);
  exclude_dest_->setVisible(false);  // created hidden, never shown
  layout->addWidget(exclude_dest_);
  layout->addWidget(
      Text(u"Destination and Non-NTFS volume(s) will be excluded from backup.", group));

  connect(full_server_, &QRadioButton::clicked, this, [this] { page_->OnFullServer(); });
  connect(custom_, &QRadioButton::clicked, this, [this] { page_->OnCustom(); });
  // itemChanged reports changes made by the program as well as by the user, and for each column.
  // refreshing_ filters out those made by Refresh, and column 0 is the one with the check box. The
  // item's position serves as the row number for the presenter, which holds because Refresh adds
  // the items in the order of controls().rows and sorting is not turned on.
  connect(volumes_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    if (refreshing_ || column != 0) return;
    page_->OnRowChecked(static_cast<size_t>(volumes_->indexOfTopLevelItem(item)),
                        item->checkState(0) == Qt::Checked);
  });
}

void SourcePageWidget::Refresh() {
  const CSourcePage::Controls& c = page_->controls();
  // Set before the list is touched: setText and setCheckState below send itemChanged, and each
  // change in column 0 would otherwise come back to the presenter as a user's tick. The function
  // must not return before the flag is cleared at its end.
  refreshing_ = true;
  // The rows are rebuilt only when they changed, so the current row stays
  // while the user ticks rows with the keyboard.
  bool same = volumes_->topLevelItemCount() == static_cast<int>(c.rows.size());
  // Labels alone decide. If only the size of the second of two rows changed, |same| stays true and
  // the loop further down updates that item in place. The count is compared first, so the index
  // into c.rows stays in range.
  for (int i = 0; same && i < volumes_->topLevelItemCount(); ++i) {
    same = volumes_->topLevelItem(i)->text(0) == ToQString(c.rows[static_cast<size_t>(i)].label);
  }
  if (!same) {
    volumes_->clear();
    for (const CSourcePage::Row& r : c.rows) {
      // Given the tree as parent, the item is appended to it and owned by it; clear() deletes it.
      // Its check box appears once the loop below sets a check state.
      auto* item = new QTreeWidgetItem(
          volumes_, {ToQString(r.label), ToQString(r.status), ToQString(r.size)});
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    }
  }
  // Runs after a rebuild too, when the counts are equal again, so each item has its row in c.rows.
  for (int i = 0; i < volumes_->topLevelItemCount(); ++i) {
    const CSourcePage::Row& r = c.rows[static_cast<size_t>(i)];
    QTreeWidgetItem* item = volumes_->topLevelItem(i);
    item->setText(1, ToQString(r.status));
    item->setText(2, ToQString(r.size));
    item->setCheckState(0, r.checked ? Qt::Checked : Qt::Unchecked);
  }
  // A rebuild loses the current row, so the first one takes its place and the arrow keys have a
  // starting point. An empty list is left without one.
  if (!same && volumes_->topLevelItemCount() > 0)
    volumes_->setCurrentItem(volumes_->topLevelItem(0));
  // In the exclusive group, setChecked(false) on the checked button does nothing. Going from full
  // server to custom, the first line has no effect and the second checks custom_, which unchecks
  // full_server_. With both controls false the previous choice would stay visible.
  full_server_->setChecked(c.full_server);
  custom_->setChecked(c.custom);
  volumes_->setEnabled(c.list_enabled);
  exclude_dest_->setChecked(c.exclude_dest);
  refreshing_ = false;
}

// ---------------------------------------------------------------------------
// Destination

DestPageWidget::DestPageWidget(CDestPage* page, QWidget* parent) : QWidget(parent), page_(page) {
  QHBoxLayout* row = IconRow(kPageIcons[kDestinationPage], this);
  auto* content = new QVBoxLayout;
  row->addLayout(content, 1);

  auto* storage = new QGroupBox(QStringLiteral("Choose the type of storage for backups"), this);
  auto* grid = new QGridLayout(storage);
  local_ = new QRadioButton(
      QStringLiteral("Local drive: (This volume will be excluded from backup)"), storage);
  drives_ = new QComboBox(storage);
  drives_->setMinimumContentsLength(18);
  drives_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  free_space_ = new QLabel(storage);
  remote_ = new QRadioButton(QStringLiteral("Remote shared folder:"), storage);
  share_path_ = new QLineEdit(storage);
  // Typed, pasted and program-set text is cut at this many UTF-16 units.
  share_path_->setMaxLength(static_cast<int>(kSharePathChars));
  auto* radios = new QButtonGroup(this);
  radios->addButton(local_);
  radios->addButton(remote_);
  grid->addWidget(local_, 0, 0, 1, 3);
  grid->setColumnMinimumWidth(0, 20);
  grid->addWidget(drives_, 1, 1);
  grid->addWidget(free_space_, 1, 2);
  grid->addWidget(remote_, 2, 0, 1, 3);
  grid->addWidget(share_path_, 3, 1, 1, 2);
  grid->addWidget(Text(u"For example, \\\\MyFileServer\\SharedFolderName", storage), 4, 1, 1, 2);
  grid->setColumnStretch(2, 1);
  content->addWidget(storage);

  auto* access = new QGroupBox(QStringLiteral("Access Control"), this);
  auto* access_grid = new QGridLayout(access);
  remote_user_ = new QLineEdit(access);
  remote_user_->setMaxLength(static_cast<int>(kAccountFieldChars));
  remote_password_ = new QLineEdit(access);
  remote_password_->setMaxLength(static_cast<int>(kAccountFieldChars));
  // Only the display is masked. text() and textEdited still carry the characters entered, so
  // SetText can compare the field with the controls like the others.
  remote_password_->setEchoMode(QLineEdit::Password);
  access_grid->addWidget(Text(u"User Name:", access), 0, 0);
  access_grid->addWidget(remote_user_, 0, 1);
  access_grid->addWidget(Text(u"Password:", access), 1, 0);
  access_grid->addWidget(remote_password_, 1, 1);
  content->addWidget(access);
  content->addWidget(
      Text(u"A compressed folder named 'QVNImageBackup' will be created\n"
           u"inside the specified drive or folder",
           this));
  content->addStretch();

  QWidget::setTabOrder(local_, drives_);
  QWidget::setTabOrder(drives_, remote_);
  QWidget::setTabOrder(remote_, share_path_);
  QWidget::setTabOrder(share_path_, remote_user_);
  QWidget::setTabOrder(remote_user_, remote_password_);

  // The handlers only report the choice. Which fields are enabled for a local or a remote
  // destination is in the presenter's controls and takes effect here with the next Refresh. Tab
  // skips the disabled ones.
  connect(local_, &QRadioButton::clicked, this, [this] { page_->OnLocal(); });
  connect(remote_, &QRadioButton::clicked, this, [this] { page_->OnRemote(); });
  // The index is a position in controls().drives, because Refresh fills the combo box in that
  // order.
  connect(drives_, &QComboBox::activated, this,
          [this](int index) { page_->OnDriveSelected(index); });
  connect(share_path_, &QLineEdit::textEdited, this,
          [this](const QString& t) { page_->controls().share_path = FromQString(t); });
  connect(remote_user_, &QLineEdit::textEdited, this,
          [this](const QString& t) { page_->controls().remote_user = FromQString(t); });
  connect(remote_password_, &QLineEdit::textEdited, this,
          [this](const QString& t) { page_->controls().remote_password = FromQString(t); });
}

void DestPageWidget::Refresh() {
  const CDestPage::Controls& c = page_->controls();
  const QSignalBlocker b1(drives_);
  // As with the volumes, the items are replaced only if the count or a label differs. The free
  // space is not part of this test, as it has a label of its own.
  bool same = drives_->count() == static_cast<int>(c.drives.size());
  for (int i = 0; same && i < drives_->count(); ++i) {
    same = drives_->itemText(i) == ToQString(c.drives[static_cast<size_t>(i)].label);
  }
  if (!same) {
    drives_->clear();
    for (const CDestPage::Drive& d : c.drives) drives_->addItem(ToQString(d.label));
  }
  // Has to come after the items are in place. Adding the first item to an empty combo box makes it
  // current, so a selection of -1, meaning none, would be lost if it were set earlier.
  drives_->setCurrentIndex(c.selection);
  free_space_->setText(ToQString(c.free_space));
  local_->setChecked(c.local);
  remote_->setChecked(c.remote);
  drives_->setEnabled(c.drives_enabled);
  // Texts are copied whether or not the field is enabled, so a disabled field still shows what the
  // controls hold.
  SetText(share_path_, c.share_path);
  share_path_->setEnabled(c.share_path_enabled);
  SetText(remote_user_, c.remote_user);
  remote_user_->setEnabled(c.remote_user_enabled);
  SetText(remote_password_, c.remote_password);
  remote_password_->setEnabled(c.remote_password_enabled);
}

// ---------------------------------------------------------------------------
// About

AboutPageWidget::AboutPageWidget(QWidget* parent) : QWidget(parent) {
  QHBoxLayout* row = IconRow(kPageIcons[kAboutPage], this);
  auto* group = new QGroupBox(QStringLiteral("Product Information"), this);
  auto* layout = new QVBoxLayout(group);
  auto* name = Text(kProductName, group);
  // A widget's font cannot be changed in place: a copy is made bold and set again, which keeps the
  // family and size of the label.
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  layout->addWidget(name);
  layout->addWidget(Text(kVersionText, group));
  auto* column = new QVBoxLayout;
  column->addWidget(group);
  column->addStretch();
  row->addLayout(column, 1);
}

}  // namespace qvn
