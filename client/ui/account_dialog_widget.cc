#include "client/ui/account_dialog_widget.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/ui/qt_support.h"

namespace qvn {

void ShowClientMessage(QWidget* owner, std::u16string_view text) {
  QMessageBox box(QMessageBox::NoIcon, ToQString(kAppName), ToQString(text), QMessageBox::Ok,
                  owner);
  box.exec();
}

int AskClientQuestion(QWidget* owner, std::u16string_view text) {
  QMessageBox box(QMessageBox::NoIcon, ToQString(kAppName), ToQString(text),
                  QMessageBox::Yes | QMessageBox::No, owner);
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
}

AccountDialogWidget::AccountDialogWidget(CChgAccountDlg* dialog, QWidget* owner)
    : QDialog(owner), dialog_(dialog) {
  setWindowTitle(QStringLiteral("Change System Account"));
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox(QStringLiteral("System Account"), this);
  auto* grid = new QGridLayout(group);
  user_ = new QLineEdit(group);
  user_->setMaxLength(static_cast<int>(kAccountFieldChars));
  password_ = new QLineEdit(group);
  password_->setMaxLength(static_cast<int>(kAccountFieldChars));
  password_->setEchoMode(QLineEdit::Password);
  user_->setMinimumWidth(user_->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 28);
  grid->addWidget(new QLabel(QStringLiteral("User Name:"), group), 0, 0);
  grid->addWidget(user_, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("Password:"), group), 1, 0);
  grid->addWidget(password_, 1, 1);
  layout->addWidget(group);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  ok->setDefault(true);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &AccountDialogWidget::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &AccountDialogWidget::reject);
  connect(user_, &QLineEdit::textEdited, this,
          [this](const QString& t) { dialog_->controls().user = FromQString(t); });
  connect(password_, &QLineEdit::textEdited, this,
          [this](const QString& t) { dialog_->controls().password = FromQString(t); });
  dialog_->OnInitDialog(this);
  // The platform's focus: the first field that takes input.
  if (user_->isEnabled()) {
    user_->setFocus(Qt::OtherFocusReason);
  } else {
    password_->setFocus(Qt::OtherFocusReason);
  }
}

void AccountDialogWidget::Refresh() {
  const CChgAccountDlg::Controls& c = dialog_->controls();
  if (user_->text() != ToQString(c.user)) user_->setText(ToQString(c.user));
  if (password_->text() != ToQString(c.password)) password_->setText(ToQString(c.password));
  user_->setEnabled(c.user_enabled);
}

void AccountDialogWidget::FocusPassword() { password_->setFocus(Qt::OtherFocusReason); }

void AccountDialogWidget::EndDialog(int result) { done(result == IDOK ? Accepted : Rejected); }

void AccountDialogWidget::ShowMessage(std::u16string_view text) { ShowClientMessage(this, text); }

void AccountDialogWidget::accept() { dialog_->OnOK(); }

void AccountDialogWidget::reject() { dialog_->OnCancel(); }

}  // namespace qvn
