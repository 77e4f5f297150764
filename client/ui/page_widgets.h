// The four pages' windows: thin views over the page presenters
// (client/core/setting_pages.h). Each shows its presenter's controls in
// Refresh and hands every user input straight back to it.
#pragma once

#include <QWidget>

#include "client/core/setting_pages.h"

// Declares the pages as QWidget and PageView in one, so code that drives them through PageView
// needs no Qt type. The child widgets belong to their Qt parents, while a presenter is only
// pointed to and must outlive its page, whose handlers and Refresh use it. Focus acts on the
// general page alone.
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace qvn {

class GeneralPageWidget : public QWidget, public PageView {
 public:
  GeneralPageWidget(CSettingPage* page, QWidget* parent = nullptr);
  void Refresh() override;
  void Focus(int control_id) override;

  QComboBox* frequency_;
  QComboBox* maintain_time_;
  QLineEdit* daily_prune_days_;
  QLineEdit* prune_days_;
  QCheckBox* prune_always_;
  QLineEdit* space_present_;
  QPushButton* change_account_;
  QCheckBox* run_option_;

 private:
  CSettingPage* page_;
};

// The one page that needs a flag of its own, as its list reports the program's changes as well as
// the user's.
class SourcePageWidget : public QWidget, public PageView {
 public:
  SourcePageWidget(CSourcePage* page, QWidget* parent = nullptr);
  void Refresh() override;
  void Focus(int control_id) override {}

  QRadioButton* full_server_;
  QRadioButton* custom_;
  QTreeWidget* volumes_;
  QCheckBox* exclude_dest_;

 private:
  CSourcePage* page_;
  // True while Refresh writes to the list; the itemChanged handler then returns at once.
  bool refreshing_ = false;
};

class DestPageWidget : public QWidget, public PageView {
 public:
  DestPageWidget(CDestPage* page, QWidget* parent = nullptr);
  void Refresh() override;
  void Focus(int control_id) override {}

  QRadioButton* local_;
  QComboBox* drives_;
  QLabel* free_space_;
  QRadioButton* remote_;
  QLineEdit* share_path_;
  QLineEdit* remote_user_;
  QLineEdit* remote_password_;

 private:
  CDestPage* page_;
};

// Has no presenter: its text is fixed at construction, so Refresh has nothing to do.
class AboutPageWidget : public QWidget, public PageView {
 public:
  explicit AboutPageWidget(QWidget* parent = nullptr);
  void Refresh() override {}
  void Focus(int control_id) override {}
};

}  // namespace qvn
