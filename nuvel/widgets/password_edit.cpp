/*
 * Masks the text of a password field with asterisks (character 42).
 */
#include "nuvel/widgets/password_edit.h"

#include <QLineEdit>

void ShowPasswordAsStars(QLineEdit* edit) {
  edit->setEchoMode(QLineEdit::Password);
  edit->setStyleSheet("lineedit-password-character: 42");
}
