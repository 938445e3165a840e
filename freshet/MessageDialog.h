#pragma once
// A message box of the update applier: a real dialog with an error icon when an X display can
// be reached, else a line on standard error.
#include <string>

namespace freshet {

// `text` and `caption` in UTF-8. Returns when the dialog is closed.
void ShowErrorMessage(const std::string& caption, const std::string& text);

}  // namespace freshet
