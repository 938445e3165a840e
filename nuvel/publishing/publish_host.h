#pragma once
// What a publish needs of the reader: the uploader and advertising libraries, the annexes of
// the page canvas, the log and message boxes. The reader implements it; tests stand in.
// Texts handed to the two libraries are GBK; everything else is UTF-8.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace publishing {

// An annex file of the local document that is uploaded with the pages, as a visit sees it.
struct TPublishAnnex {
  std::string localFile;  // UTF-8, as the annex names it
  uint8_t uploadState = 0;
  std::string remoteURL;
  int32_t uploadTaskID = 0;
  int32_t partID = 0;  // the page it lies on
  // The host's own record the visit reads and writes: what outlives the visit keeps this, never
  // the visited object, and finds the annex again through VisitAnnex.
  std::shared_ptr<const void> record;
};

enum class AnnexSave { NoManager, Saved, Failed };
enum class MessageIcon { Information, Warning, Error };
// The captions of the boxes that do not bear the reader's title: the template checks, the
// template saved, the video editor's notices and its errors.
inline constexpr const char* kContentManagerCaption = "内容管理";
inline constexpr const char* kTemplateManagerCaption = "模板管理";
inline constexpr const char* kNoticeCaption = "提示";
inline constexpr const char* kErrorCaption = "错误提示";

class TPublishHost {
 public:
  virtual ~TPublishHost() = default;

  // Advertising library: 1 on success, as its functions return.
  virtual int GetUploadPassport(int32_t company, int32_t paper, const std::string& nameGbk,
                                const std::string& passwordGbk, int32_t& passport) = 0;
  virtual void BeginWritePartURL() = 0;
  virtual void AddPartURLToBuf(int32_t part, const std::string& urlGbk, const std::string& titleGbk) = 0;
  // `descriptionGbk` null sends none.
  virtual int SubmitWriteURL(int32_t passport, int32_t paper, const std::string* descriptionGbk,
                             const std::string& paperUrlGbk, const std::string& dateGbk) = 0;

  // Uploader: the task id, or 0 when nothing was queued.
  virtual int AddUploadTask(const std::string& localGbk, const std::string& urlGbk,
                            const std::string& userGbk, const std::string& passwordGbk) = 0;
  virtual int CancelTask(int id) = 0;
  virtual int DeleteTask(int id) = 0;

  // Annexes of the local document: the stream of the new ones (a count and their records),
  // loading such a stream (false when it is refused, the annexes unchanged), the annex files
  // to upload (those not yet stored elsewhere), and their submission after a publish.
  virtual AnnexSave SaveAnnexes(std::string& stream) = 0;
  virtual bool LoadAnnexes(const uint8_t* data, std::size_t length) = 0;
  virtual void ForEachLocalAnnex(const std::function<void(TPublishAnnex&)>& visit) = 0;
  // The one visit of the annex of that record; false when it is no longer an annex to upload.
  bool VisitAnnex(const std::shared_ptr<const void>& record,
                  const std::function<void(TPublishAnnex&)>& visit) {
    bool found = false;
    ForEachLocalAnnex([&](TPublishAnnex& a) {
      if (found || !record || a.record != record) return;
      found = true;
      visit(a);
    });
    return found;
  }
  virtual bool HasNewLocalAnnexes() = 0;
  virtual void SubmitNewAnnexes(int32_t paper) = 0;
  // Pages were renumbered: the annexes of page `old` move to page `newPartOf[old]`; those of a
  // page mapped to 0 (deleted) go with it when not yet stored elsewhere.
  virtual void MovePageAnnexes(const std::map<int32_t, int32_t>& newPartOf) { (void)newPartOf; }

  virtual void WriteLog(const std::string& line) = 0;
  // A message box under `caption`; without one, under the reader's title.
  void MessageBox(const std::string& text, MessageIcon icon, const std::string& caption = {}) {
    ShowBox(text, icon, caption);
  }

 protected:
  virtual void ShowBox(const std::string& text, MessageIcon icon, const std::string& caption) = 0;
};

}  // namespace publishing
