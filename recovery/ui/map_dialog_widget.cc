#include "recovery/ui/map_dialog_widget.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/widgets/qt_shared.h"
#include "recovery/ui/recovery_widgets.h"

namespace qvn {

MapDialogWidget::MapDialogWidget(CMapDlg* dialog, QWidget* owner)
    : QDialog(owner), dialog_(dialog) {
  setWindowTitle(ToQString(kMapCaption));
  // A caption without system menu or close box.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Remote shared folder:"), this));
  share_ = new QLineEdit(this);
  // The platform's 224 dialog units, less the margins, in this font.
  share_->setMinimumWidth(share_->fontMetrics().averageCharWidth() * 50);
  layout->addWidget(share_);
  layout->addWidget(new QLabel(QStringLiteral("(for example \\\\ServerName\\FolderName)"), this));

  auto* group = new QGroupBox(QStringLiteral("Access Control"), this);
  auto* grid = new QGridLayout(group);
  user_ = new QLineEdit(group);
  password_ = new QLineEdit(group);
  password_->setEchoMode(QLineEdit::Password);
  grid->addWidget(new QLabel(QStringLiteral("User Name:"), group), 0, 0);
  grid->addWidget(user_, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("Password:"), group), 1, 0);
  grid->addWidget(password_, 1, 1);
  layout->addWidget(group);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  ok_ = new QPushButton(QStringLiteral("OK"), this);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  ok_->setDefault(true);
  cancel_->setAutoDefault(false);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);

  connect(ok_, &QPushButton::clicked, this, &MapDialogWidget::accept);
  connect(cancel_, &QPushButton::clicked, this, &MapDialogWidget::reject);
  connect(share_, &QLineEdit::textEdited, this,
          [this](const QString& t) { dialog_->controls().share = FromQString(t); });
  connect(user_, &QLineEdit::textEdited, this,
          [this](const QString& t) { dialog_->controls().user = FromQString(t); });
  connect(password_, &QLineEdit::textEdited, this,
          [this](const QString& t) { dialog_->controls().password = FromQString(t); });
  dialog_->OnInitDialog(this);
  share_->setFocus(Qt::OtherFocusReason);
}

void MapDialogWidget::ShowMessage(std::u16string_view text) { ShowRecoveryMessage(this, text); }

void MapDialogWidget::EndDialog(int result) { done(result == IDOK ? Accepted : Rejected); }

void MapDialogWidget::accept() { dialog_->OnOK(); }

}  // namespace qvn
