/*
 * Implements TPublishHost in memory: a test sets the answer fields, runs the publishing code, then
 * reads the recording fields. Recording lists grow over the object's life, except `parts`, which
 * starts afresh with each batch; single values hold the latest call. Subclasses can override
 * single calls to reach a real library and keep the rest.
 */
#pragma once
// The reader's side of a publish for tests: every call recorded, results scripted.
#include <string>
#include <vector>

#include "nuvel/publishing/publish_host.h"

namespace publishing::test {

struct UploadCall {
  std::string local, url, user, password;
};
struct PartCall {
  int32_t part;
  std::string url, title;
};

class FakePublishHost : public TPublishHost {
 public:
  // Scripted answers.
  int passportResult = 1;
  // Handed out only while passportResult is 1; any other result gives passport 0.
  int32_t passportGranted = 777;
  int submitResult = 1;
  int nextTaskId = 1;
  AnnexSave annexSave = AnnexSave::NoManager;
  std::string annexStream;
  bool acceptAnnexes = true;
  std::vector<TPublishAnnex> annexes;
  bool newAnnexes = false;

  // What was asked.
  int passportCalls = 0;
  std::vector<UploadCall> uploads;
  std::vector<PartCall> parts;
  std::vector<int> cancelled, deleted;
  int submits = 0;
  int32_t submittedPassport = 0;
  bool submittedDescription = false;
  std::string description;
  std::vector<int32_t> annexSubmits;
  std::string loadedAnnexes;
  std::vector<std::string> log, messages;
  std::vector<std::string> captions;  // each box's own, empty for the reader's title

  int GetUploadPassport(int32_t company, int32_t paper, const std::string& nameGbk,
                        const std::string& passwordGbk, int32_t& passport) override;
  // Clearing here leaves `parts` with the pages of the latest batch only, while `uploads` keeps
  // those of earlier attempts.
  void BeginWritePartURL() override { parts.clear(); }
  void AddPartURLToBuf(int32_t part, const std::string& urlGbk, const std::string& titleGbk) override {
    parts.push_back({part, urlGbk, titleGbk});
  }
  int SubmitWriteURL(int32_t passport, int32_t paper, const std::string* descriptionGbk,
                     const std::string& paperUrlGbk, const std::string& dateGbk) override;
  int AddUploadTask(const std::string& localGbk, const std::string& urlGbk, const std::string& userGbk,
                    const std::string& passwordGbk) override;
  int CancelTask(int id) override {
    cancelled.push_back(id);
    return 1;
  }
  int DeleteTask(int id) override {
    deleted.push_back(id);
    return 1;
  }
  // The stream is filled whatever annexSave says, so a test can pair a failed save with a
  // non-empty stream.
  AnnexSave SaveAnnexes(std::string& stream) override {
    stream = annexStream;
    return annexSave;
  }
  bool LoadAnnexes(const uint8_t* data, std::size_t length) override {
    // A refusal leaves loadedAnnexes as it was, in line with the interface's rule that annexes
    // stay unchanged.
    if (!acceptAnnexes) return false;
    loadedAnnexes.assign(reinterpret_cast<const char*>(data), length);
    return true;
  }
  // Visits the elements in place, so a state or task id set by the visit stays in `annexes` for
  // the test to read. The record made on the first visit stays too, which lets VisitAnnex find the
  // same annex later. A visit must not add to or remove from `annexes`, as that would invalidate
  // the loop.
  void ForEachLocalAnnex(const std::function<void(TPublishAnnex&)>& visit) override {
    for (auto& a : annexes) {
      // Each annex a record of its own, as the reader's annexes are.
      if (!a.record) a.record = std::make_shared<int>(0);
      visit(a);
    }
  }
  bool HasNewLocalAnnexes() override { return newAnnexes; }
  // newAnnexes is not reset, so HasNewLocalAnnexes keeps its scripted answer after a submission.
  void SubmitNewAnnexes(int32_t paper) override { annexSubmits.push_back(paper); }
  void WriteLog(const std::string& line) override { log.push_back(line); }
  // Reached through the base's MessageBox. Text and caption are pushed together, so equal indexes
  // in the two lists belong to one box; the icon is not recorded.
  void ShowBox(const std::string& text, MessageIcon, const std::string& caption) override {
    messages.push_back(text);
    captions.push_back(caption);
  }
};

}  // namespace publishing::test
