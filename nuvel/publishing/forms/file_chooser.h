#pragma once
// File dialogs of content publishing: an interface so that tests script the user's choice.
#include <optional>
#include <string>

class TFileChooser {
 public:
  virtual ~TFileChooser() = default;
  // A native path, or none when the user cancelled. `filter` is "text|pattern".
  virtual std::optional<std::string> OpenFile(const std::string& title, const std::string& filter,
                                              const std::string& folder) = 0;
  virtual std::optional<std::string> SaveFile(const std::string& title, const std::string& filter,
                                              const std::string& folder) = 0;
};

// "text|pattern" as Qt writes a filter: "text (pattern)".
std::string QtFileFilter(const std::string& filter);

// The toolkit's own dialogs.
class TQtFileChooser : public TFileChooser {
 public:
  std::optional<std::string> OpenFile(const std::string& title, const std::string& filter,
                                      const std::string& folder) override;
  std::optional<std::string> SaveFile(const std::string& title, const std::string& filter,
                                      const std::string& folder) override;
};
