#pragma once
// Password fields of the reader's windows: the text hidden behind "*", as every one of them
// shows it (the toolkit's own default is a dot).
class QLineEdit;

void ShowPasswordAsStars(QLineEdit* edit);
