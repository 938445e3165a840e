#pragma once
// The paper catalogue as the navigation windows read it: the core's paper list (the papers
// of type 1 first, then the magazines), properties, parts and past issues, texts in UTF-8.
// The windows take it as an interface, so their tables run against a catalogue of the test's.
#include <string>
#include <vector>

class TCoreProxy;

struct TPaperEntry {
  int id = -1;
  int type = 0;
  std::string date, name;
};

class TPaperSource {
 public:
  virtual ~TPaperSource() = default;
  // T: every entry of the list.
  virtual int PaperCount() = 0;
  // P: the entries of this type (1 newspapers).
  virtual int PaperCountByType(int type) = 0;
  virtual bool PaperAt(int index, TPaperEntry* entry) = 0;
  // The list position of a paper id, -1 when not listed.
  virtual int PaperIndex(int paperId) = 0;
  virtual bool PaperProperty(int paperId, int property, std::string* text) = 0;
  virtual int PartCount(int paperId) = 0;
  virtual int HeadPartCount(int paperId) = 0;
  virtual bool PartProperty(int paperId, int part, int property, std::string* text) = 0;
  // The past issues of a paper in a year (month 0: all); false when the call failed.
  virtual bool HistoryPaperList(int paperId, int year, std::vector<int>* ids) = 0;
  virtual bool RequestPaperDetail(int paperId) = 0;
};

// The catalogue of the core bridge; a bridge not ready is an empty catalogue.
class TCorePaperSource : public TPaperSource {
 public:
  explicit TCorePaperSource(TCoreProxy& core) : core_(core) {}
  int PaperCount() override;
  int PaperCountByType(int type) override;
  bool PaperAt(int index, TPaperEntry* entry) override;
  int PaperIndex(int paperId) override;
  bool PaperProperty(int paperId, int property, std::string* text) override;
  int PartCount(int paperId) override;
  int HeadPartCount(int paperId) override;
  bool PartProperty(int paperId, int part, int property, std::string* text) override;
  bool HistoryPaperList(int paperId, int year, std::vector<int>* ids) override;
  bool RequestPaperDetail(int paperId) override;

  // The most past issues one call returns.
  static constexpr int kHistoryIds = 512;

 private:
  TCoreProxy& core_;
};
