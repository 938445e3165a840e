#pragma once
// The control's property page ("General"): six switches and the file path, bound to the
// control's properties by name through its dispatch interface.
#include <QDialog>

#include "platform/com.h"

class QCheckBox;
class QLineEdit;

namespace wavelumen {

class TWavelumenPropPage : public QDialog {
 public:
  struct Field {
    int id;
    const char* label;
    const char* property;
  };
  static const Field kFields[7];

  explicit TWavelumenPropPage(QWidget* parent = nullptr);
  // Reads every bound property of the control; false when one is missing.
  bool Load(plat::IDispatch* control);
  // Writes them back; the first failure's result.
  plat::HRESULT Apply(plat::IDispatch* control);

  QCheckBox* Check(int id) const;
  QLineEdit* UrlEdit() const { return url_; }

 private:
  QCheckBox* checks_[6];
  QLineEdit* url_;
};

}  // namespace wavelumen
