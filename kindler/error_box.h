#pragma once
// The program's one message box: on the desktop when there is a display, else on standard error;
// logged in both cases. Texts are UTF-8.
namespace kindler {
void ShowErrorBox(const char* text, const char* caption);
}
