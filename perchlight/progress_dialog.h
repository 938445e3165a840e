#pragma once
// The widgets of a download's progress dialog ("文件下载"): labels, progress bar, the check box
// that closes it when done, three buttons and a moving picture while the download runs. Sizes
// are dialog units of its font, as the dialog was laid out.
#include <functional>
#include <memory>

#include "perchlight/progress_model.h"

class QDialog;

namespace perchlight {

class ProgressDialog : public ProgressView {
 public:
  struct Events {
    std::function<void(int button)> button;
    std::function<void()> systemClose;
  };
  ProgressDialog(bool autoClose, const Events& events);
  ~ProgressDialog() override;
  void Show() override;
  void Update(const ProgressLook& look) override;
  bool AutoCloseTicked() const override;
  // The dialog itself (screenshots, tests).
  QDialog* Widget() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace perchlight
