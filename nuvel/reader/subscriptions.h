#pragma once
// The subscription list "Subscribes.dat" in the program folder: one paper id a line in
// decimal, at most 10. Read tolerantly (CR LF or LF, blanks around, blank lines skipped);
// written to a temporary file that replaces the old one, so a failed write keeps it whole.
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t kMaxSubscriptions = 10;
inline constexpr char kSubscribesFileName[] = "Subscribes.dat";

// The id of a line when it is a decimal number (an optional sign, digits, nothing else).
bool SubscriptionLineId(std::string_view line, int* id);

class TSubscriptions {
 public:
  // The lines of a file's bytes; blank lines dropped, each trimmed.
  static std::vector<std::string> ParseLines(std::string_view bytes);
  // Reads the file; a missing one is an empty list (false).
  bool Load(const std::string& fileName);
  // Replaces the file with the lines; false (the old file kept) when it could not be written.
  bool Save(const std::string& fileName) const;

  std::vector<std::string>& Lines() { return lines_; }
  const std::vector<std::string>& Lines() const { return lines_; }
  // The line of this id, compared as numbers ("05" is paper 5); -1 when none.
  int IndexOf(int paperId) const;
  // Later repeats of an id (or of a text that is no number) go; the first place stays.
  void RemoveRepeats();

 private:
  std::vector<std::string> lines_;
};

// The main window's subscription of one paper: -1 for paper -1, 0 when the list is full,
// 1 added, 2 already listed, 3 when the file could not be written.
inline constexpr int kSubscriptionWriteFailed = 3;
int AddSubscription(const std::string& fileName, int paperId);
// -1 for paper -1, 1 removed, 2 not listed, 3 when the file could not be written.
int RemoveSubscription(const std::string& fileName, int paperId);
// The program folder's "Subscribes.dat".
std::string SubscribesFile();

inline constexpr char kSubscriptionsFullText[] = "订阅箱的最大订阅数为10，你已经达到最大值，不能增加订阅";
// The list could not be written: the old file stays.
inline constexpr char kSubscriptionWriteFailedText[] = "订阅列表保存失败，请检查程序目录是否可写";
