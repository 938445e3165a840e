#pragma once
// One issue of a paper, magazine or book: made from a template and the template's folder of
// page files, saved in a publish file (*.epb), uploaded page by page and published.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nuvel/publishing/content_template.h"
#include "nuvel/publishing/publish_host.h"

namespace publishing {

// Item states: 0..5 are the uploader's task states.
enum : uint8_t {
  kItemIdle = 0,
  kItemQueued = 1,
  kItemUploading = 2,
  kItemCancelling = 3,
  kItemUploaded = 4,
  kItemUploadFailed = 5,
  kItemPublishing = 6,
  kItemPublished = 7,
  kItemPublishFailed = 8,
};
// Head states.
enum : uint8_t {
  kHeadNew = 0,
  kHeadUploading = 1,
  kHeadReady = 2,
  kHeadPublishFailed = 3,
  kHeadPublished = 4
};

// The text of an item state (low 7 bits); none above 8.
std::optional<std::string> PublishItemStateText(uint8_t state);

struct TPublishItem {
  uint8_t FState = 0;
  std::string FFileName;
  int32_t FPartID = 0;
  std::string FTitle;
  uint32_t FTaskID = 0;
  std::string FRemotePath;
  int32_t FIsAnnex = 0;
};

inline constexpr uint32_t kPublishMagic = 0x0000FEFE;
inline constexpr uint32_t kMaxAnnexArea = 2u << 20;

class TContentPublish {
 public:
  explicit TContentPublish(TPublishHost& host) : host_(host) {}
  TContentPublish(const TContentPublish&) = delete;
  TContentPublish& operator=(const TContentPublish&) = delete;

  TContentTemplate FTemplate;
  std::string FFileName;  // native path
  int32_t FPassport = 0;
  std::string FVersion = "2.0";
  uint8_t FState = kHeadNew;
  std::string FPublishDate;
  std::string FURLDir;
  std::vector<std::unique_ptr<TPublishItem>> FItems;
  std::string FPaperDescription;

  // The template's pages become items, named in order; `today` is the date folder
  // ("YYYYMMDD"). Missing or Corrupt leaves the publish as it was.
  TContentTemplate::LoadResult NewFromTemplate(const std::string& nativeTemplate, const std::string& today,
                                               std::string& error);

  // Reads a publish file into this (fresh) publish, its annex area kept aside for
  // ApplyAnnexes. False with `error` for any fault; this publish is then as it was.
  bool ReadFromFile(const std::string& nativePath, std::string& error);
  // Hands the annex area read last to the annexes; false when they refuse it.
  bool ApplyAnnexes(std::string& error);
  bool LoadFromFile(const std::string& nativePath, std::string& error) {
    return ReadFromFile(nativePath, error) && ApplyAnnexes(error);
  }
  // The whole file written anew beside the old one and renamed over it; on failure the old
  // file and FFileName stay.
  bool SaveToFile(const std::string& nativePath, std::string& error);
  // The bytes SaveToFile writes; false when a text cannot be stored or the annexes refuse.
  bool Encode(std::string& bytes, std::string& error);

  bool EncodeHeadXML(std::string& text) const;
  bool EncodeItemsXML(std::string& text) const;
  bool DecodeHeadXML(std::string_view text, std::string& error);
  bool DecodeItemsXML(std::string_view text, std::string& error);

  enum class UploadStart { Started, PassportRefused, BadAddress };
  UploadStart UploadAll();
  void UploadItem(TPublishItem& item);
  // One annex file to the advert folder of the template.
  void UploadAnnex(TPublishAnnex& annex);
  void CancelAll();
  bool AllUploaded();
  // True when an item had that task; its old state goes to `oldState`.
  bool SetItemStateByTask(int32_t taskId, uint8_t state, uint8_t& oldState);
  // A notice of the uploader for the pages and annex files: true when one had the task, its
  // old state in `oldState`.
  bool ApplyUploadNotice(int32_t taskId, uint8_t state, uint8_t& oldState);
  void DeleteItem(const TPublishItem* item);
  // The same items in another order, numbered 1..n; the annexes follow their pages. False
  // (nothing changed) when `order` is not a permutation of the items.
  bool ReorderItems(const std::vector<const TPublishItem*>& order);
  // Swaps two neighbouring items and their numbers; their annexes go with them.
  bool SwapItems(size_t first, size_t second);
  void Renumber();
  bool PublishToReaders();

  // True when what would be saved differs from what was loaded or saved last.
  bool Modified();

 private:
  // The text in GBK for the libraries; false (logged) when GBK cannot express it.
  bool Gbk(std::string_view utf8, std::string& gbk, std::string_view what);
  bool QueueItem(TPublishItem& item);
  bool FetchPassport();
  // Head, items and template as they would be saved now; empty when a text cannot be stored.
  std::string SavedImage() const;

  TPublishHost& host_;
  // Item positions by task id, checked at each use and rebuilt on a miss: notices come by the
  // hundred thousand for a publish of thousands of pages.
  std::unordered_map<uint32_t, size_t> taskIndex_;
  std::string annexArea_;
  std::string savedImage_;
  std::string savedCandidate_;
};

}  // namespace publishing
