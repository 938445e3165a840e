#pragma once
// The network settings dialog: the proxy part of the settings file, edited from the login
// dialog. OK writes the file; the layer and libraries read it at their next connection.
#include <QDialog>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"

class TfrmProxyConfig : public QDialog {
 public:
  // Reads the settings file `fileName` (by default the program folder's "Morvex.ini").
  explicit TfrmProxyConfig(QWidget* owner = nullptr, std::string fileName = {});

  void LoadProxySettings();
  bool ValidateProxyInput();
  void SaveProxySettings();
  void cbbProxyTypeChange();

  QLabel* lblProxyType;
  QComboBox* cbbProxyType;
  QLabel* lblServer;
  QLineEdit* edtServer;
  QLabel* lblPort;
  QLineEdit* edtPort;
  QLabel* lblUserName;
  QLineEdit* edtUserName;
  QLabel* lblPassword;
  QLineEdit* edtPswd;
  TPNGButton* btnOK;
  TPNGButton* btnCancel;
  TCaptionStripFrame* frame;

 private:
  void btnOKClick();
  std::string fileName_;
};

// The list item of a stored proxy type (SOCKS4A shows as SOCKS4; an unknown type as none)
// and the type stored for a list item.
int ProxyItemOfType(int storedType);
int ProxyTypeOfItem(int item);
