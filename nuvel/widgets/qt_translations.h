#pragma once
// The toolkit's own texts (file dialogs, message box buttons) in Chinese, as the programs' own
// texts are.

// Installs Qt's zh_CN translations on the running application; false when none are found (the
// qt6-translations-l10n package). Once per program; later calls do nothing.
bool InstallQtChineseTranslations();
