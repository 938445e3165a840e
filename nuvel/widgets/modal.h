#pragma once
// Modal windows of the reader: one way to show a dialog and one way to show a message box,
// both cancelled at once once the end of the program was requested.
#include <QString>
#include <functional>

class QDialog;
class QWidget;

// Message box kinds (icon and buttons) and results, as the reader's code uses them.
inline constexpr int MB_OK = 0x0;
inline constexpr int MB_OKCANCEL = 0x1;
inline constexpr int MB_YESNOCANCEL = 0x3;
inline constexpr int MB_YESNO = 0x4;
inline constexpr int MB_ICONERROR = 0x10;
inline constexpr int MB_ICONQUESTION = 0x20;
inline constexpr int MB_ICONWARNING = 0x30;
inline constexpr int MB_ICONINFORMATION = 0x40;
inline constexpr int MB_DEFBUTTON2 = 0x100;  // the second button is the default
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// The dialog's result, or QDialog::Rejected at once after the end was requested. When the
// caller is handling a message another thread sent, that sender is released first (its
// answer 0): callers copy what they keep of the message before.
int ShowModal(QDialog* dialog);

using MessageBoxFunction =
    std::function<int(QWidget* owner, const QString& text, const QString& caption, int kind)>;
// IDOK/IDCANCEL/IDYES/IDNO; IDCANCEL (IDNO for a yes/no box) after the end was requested. The
// buttons say 确定, 取消, 是 and 否 whatever translations the toolkit has loaded.
int ShowMessageBox(QWidget* owner, const QString& text, const QString& caption, int kind);
// The answer as the toolkit's button (QMessageBox::Yes, No or Cancel), for callers that take those.
int StandardAnswer(int id);
// Replaces the box (tests record instead of showing); null restores the real one.
void SetMessageBoxFunction(MessageBoxFunction fn);
