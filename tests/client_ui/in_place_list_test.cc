// The in-place volume list offscreen: which clicks open the drop-down, what
// it offers and preselects, and what each way of leaving it does to the
// cell, the destination handler and the dialog's buttons (Qt 6.4's focus
// and key handling around a combo's popup).
#include "client/widgets/in_place_list.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <memory>
#include <utility>
#include <vector>

#include "tests/support/client_fakes.h"
#include "tests/support/offscreen_app.h"

namespace qvn {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

class InPlaceListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::StartOffscreenApplication("in_place_list_test"); }

  void SetUp() override {
    volumes_.drives[u'C'] = {u"System", 1 * kGiB, 40 * kGiB};
    volumes_.drives[u'E'] = {u"Data", 1 * kGiB, 20 * kGiB};
    volumes_.drives[u'F'] = {u"", 1 * kGiB, 20 * kGiB};  // no label
    volumes_.drives[u'G'] = {u"Stick", 1 * kGiB, 2 * kGiB, /*removable=*/true};
    dialog_ = std::make_unique<QDialog>();
    auto* layout = new QVBoxLayout(dialog_.get());
    list_ = new CMOXLListCtrl(&volumes_, dialog_.get());
    list_->setColumnCount(5);
    list_->setHeaderLabels({"Source", "Size", "Destination Volume", "Size", "Used Space"});
    list_->setColumnWidth(2, 160);
    for (const char* name : {"C.qvn", "E.qvn"}) {
      auto* item = new QTreeWidgetItem(list_, {QString::fromLatin1(name), "40.0 GB", "", "", ""});
      item->setCheckState(0, Qt::Checked);
    }
    other_ = new QLineEdit(dialog_.get());
    ok_ = new QPushButton("OK", dialog_.get());
    ok_->setDefault(true);
    QObject::connect(ok_, &QPushButton::clicked, dialog_.get(), &QDialog::accept);
    layout->addWidget(list_);
    layout->addWidget(other_);
    layout->addWidget(ok_);
    QObject::connect(dialog_.get(), &QDialog::finished,
                     [this](int r) { dialog_results_.push_back(r); });
    list_->SetDestinationChangedHandler(
        [this](int row, int column) { changes_.emplace_back(row, column); });
    dialog_->resize(600, 300);
    dialog_->show();
    dialog_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog_.get()));
  }

  void TearDown() override {
    dialog_.reset();
    QApplication::processEvents();
  }

  void Click(int row, int column) {
    const QRect cell = list_->visualRect(list_->model()->index(row, column));
    QTest::mouseClick(list_->viewport(), Qt::LeftButton, {}, cell.center());
    QApplication::processEvents();
  }
  // Lets queued calls and deferred deletes run.
  static void Settle() {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  QString Cell(int row, int column) const { return list_->topLevelItem(row)->text(column); }

  test::FakeVolumes volumes_;
  std::unique_ptr<QDialog> dialog_;
  CMOXLListCtrl* list_ = nullptr;
  QLineEdit* other_ = nullptr;
  QPushButton* ok_ = nullptr;
  std::vector<std::pair<int, int>> changes_;
  std::vector<int> dialog_results_;
};

TEST_F(InPlaceListTest, OnlyAClickOnADestinationCellOpensTheDropDown) {
  Click(0, 0);
  Click(1, 1);
  Click(0, 3);
  EXPECT_EQ(list_->OpenCombo(), nullptr);
  // Below the last row: no row can be made visible there.
  const QRect last = list_->visualRect(list_->model()->index(1, 2));
  QTest::mouseClick(list_->viewport(), Qt::LeftButton, {},
                    last.center() + QPoint(0, 3 * last.height()));
  EXPECT_EQ(list_->OpenCombo(), nullptr);

  // The press opens the combo, its release the drop-down part: a popup shown
  // at the press takes that release for a click outside it and closes (X11).
  const QRect cell = list_->visualRect(list_->model()->index(1, 2));
  QTest::mousePress(list_->viewport(), Qt::LeftButton, {}, cell.center());
  CComboInListView* combo = list_->OpenCombo();
  ASSERT_NE(combo, nullptr);
  EXPECT_FALSE(combo->view()->isVisible());
  QTest::mouseRelease(list_->viewport(), Qt::LeftButton, {}, cell.center());
  EXPECT_EQ(list_->OpenCombo(), combo);
  EXPECT_EQ(combo->row(), 1);
  EXPECT_EQ(combo->column(), 2);
  EXPECT_TRUE(combo->view()->isVisible()) << "the drop-down part opens at once";
  // Fixed volumes C: to Z: but the system drive; a missing label reads "Local Disk".
  ASSERT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->itemText(0), "Data (E:)");
  EXPECT_EQ(combo->itemText(1), "Local Disk (F:)");
  EXPECT_EQ(combo->currentIndex(), -1) << "an empty cell preselects nothing";
  EXPECT_EQ(combo->font(), list_->font());
  EXPECT_GE(combo->view()->minimumWidth(), GetComboDropWidth(*combo, {"Local Disk (F:)"}));
  Settle();
  EXPECT_EQ(list_->OpenCombo(), combo) << "the popup's own focus-out ends nothing";
}

TEST_F(InPlaceListTest, ReturnInThePopupSetsTheCellAndTellsTheDialog) {
  Click(0, 2);
  CComboInListView* combo = list_->OpenCombo();
  ASSERT_NE(combo, nullptr);
  QTest::keyClick(combo->view(), Qt::Key_Down);
  QTest::keyClick(combo->view(), Qt::Key_Down);
  QTest::keyClick(combo->view(), Qt::Key_Return);
  Settle();
  EXPECT_EQ(list_->OpenCombo(), nullptr);
  EXPECT_EQ(Cell(0, 2), "Local Disk (F:)");
  EXPECT_EQ(changes_, (std::vector<std::pair<int, int>>{{0, 2}}));
  EXPECT_TRUE(list_->hasFocus());
  EXPECT_TRUE(dialog_results_.empty()) << "Return never reaches the dialog's default button";
}

TEST_F(InPlaceListTest, EscInThePopupKeepsTheCell) {
  list_->topLevelItem(0)->setText(2, "Data (E:)");
  Click(0, 2);
  CComboInListView* combo = list_->OpenCombo();
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->currentText(), "Data (E:)") << "the cell's destination is preselected";
  QTest::keyClick(combo->view(), Qt::Key_Down);
  QTest::keyClick(combo->view(), Qt::Key_Escape);
  Settle();
  EXPECT_EQ(list_->OpenCombo(), nullptr);
  EXPECT_EQ(Cell(0, 2), "Data (E:)");
  EXPECT_TRUE(changes_.empty());
  EXPECT_TRUE(dialog_results_.empty()) << "Esc never reaches the dialog's cancel";
}

// A combo whose popup is closed (an empty one shows none) takes Return and
// Esc itself: they end the edit, Return with the entry selected, Esc with
// none, and neither reaches the dialog's default or cancel button.
TEST_F(InPlaceListTest, ReturnAndEscInAClosedComboStayOutOfTheDialog) {
  for (const auto& [key, expected] : std::vector<std::pair<Qt::Key, QString>>{
           {Qt::Key_Escape, ""}, {Qt::Key_Return, "Data (E:)"}, {Qt::Key_Enter, "Data (E:)"}}) {
    SCOPED_TRACE(key);
    list_->topLevelItem(1)->setText(2, "");
    changes_.clear();
    auto* combo = new CComboInListView(1, 2, {"Data (E:)", "Local Disk (F:)"}, list_);
    combo->setCurrentIndex(0);
    combo->show();
    combo->setFocus();
    QTest::keyClick(combo, key);
    Settle();
    EXPECT_EQ(list_->OpenCombo(), nullptr);
    EXPECT_EQ(Cell(1, 2), expected);
    EXPECT_EQ(changes_.size(), expected.isEmpty() ? 0u : 1u);
    EXPECT_TRUE(list_->hasFocus());
  }
  volumes_.drives.clear();
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
    Click(0, 2);
    ASSERT_NE(list_->OpenCombo(), nullptr);
    QTest::keyClick(list_->OpenCombo(), key);
    Settle();
    EXPECT_EQ(list_->OpenCombo(), nullptr);
  }
  EXPECT_TRUE(dialog_results_.empty());
  EXPECT_TRUE(dialog_->isVisible());
}

// A click outside the popup closes it (its container hides) and reaches the
// list: the open edit ends with its choice before the next one opens, which
// the first one's queued end leaves alone.
TEST_F(InPlaceListTest, AClickOnAnotherDestinationEndsTheOpenEdit) {
  Click(1, 2);
  CComboInListView* first = list_->OpenCombo();
  ASSERT_NE(first, nullptr);
  first->setCurrentIndex(0);
  first->view()->parentWidget()->hide();
  Click(0, 2);
  EXPECT_EQ(Cell(1, 2), "Data (E:)");
  EXPECT_EQ(changes_, (std::vector<std::pair<int, int>>{{1, 2}}));
  Settle();
  CComboInListView* second = list_->OpenCombo();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->row(), 0);
  EXPECT_TRUE(second->view()->isVisible());
}

TEST_F(InPlaceListTest, LeavingWithoutAChoiceSendsNothing) {
  volumes_.drives.erase(u'E');
  volumes_.drives.erase(u'F');  // only the system drive is left: an empty drop-down
  Click(0, 2);
  CComboInListView* combo = list_->OpenCombo();
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->count(), 0);
  other_->setFocus();
  Settle();
  EXPECT_EQ(list_->OpenCombo(), nullptr);
  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(Cell(0, 2), "");
}

}  // namespace
}  // namespace qvn
