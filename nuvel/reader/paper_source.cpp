/*
 * Adapts the core bridge to the catalogue interface the windows read. While the bridge is not
 * ready the calls answer with 0, -1 or false instead of reaching the core. Texts come from the
 * core in GBK and leave as trimmed UTF-8. On failure the output arguments keep their old contents,
 * except the id list of past issues, which is emptied first.
 */
#include "nuvel/reader/paper_source.h"

#include <algorithm>

#include "nuvel/reader/core_proxy.h"
#include "platform/codepage.h"

namespace {

// A text of the core in UTF-8, without the blanks and line ends around it.
std::string Utf8(const std::string& gbk) {
  std::string text = plat::GbkToUtf8Lossy(gbk);
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

int TCorePaperSource::PaperCount() { return core_.Ready() ? std::max(0, core_.GetPaperCount()) : 0; }

int TCorePaperSource::PaperCountByType(int type) {
  // Readiness alone is not enough here: the library's function pointer may be null, which counts
  // as no entries, as does a negative result.
  const TCoreFunctions& f = core_.Functions();
  if (!core_.Ready() || !f.GetPaperCountByType) return 0;
  return std::max(0, f.GetPaperCountByType(type));
}

bool TCorePaperSource::PaperAt(int index, TPaperEntry* entry) {
  if (!core_.Ready() || index < 0) return false;
  // Locals take the core's answer so that a failed call leaves the caller's entry untouched.
  int id = -1, type = 0;
  std::string name, date;
  if (!core_.GetPaperName(index, &id, &name, &date, &type)) return false;
  entry->id = id;
  entry->type = type;
  entry->name = Utf8(name);
  entry->date = Utf8(date);
  return true;
}

int TCorePaperSource::PaperIndex(int paperId) { return core_.Ready() ? core_.GetPaperIndex(paperId) : -1; }

bool TCorePaperSource::PaperProperty(int paperId, int property, std::string* text) {
  std::string gbk;
  if (!core_.Ready() || !core_.GetPaperProperty(paperId, property, &gbk)) return false;
  *text = Utf8(gbk);
  return true;
}

int TCorePaperSource::PartCount(int paperId) { return core_.Ready() ? core_.GetPaperPartCount(paperId) : 0; }

int TCorePaperSource::HeadPartCount(int paperId) {
  return core_.Ready() ? core_.GetPaperHeadPartCount(paperId) : 0;
}

bool TCorePaperSource::PartProperty(int paperId, int part, int property, std::string* text) {
  std::string gbk;
  if (!core_.Ready() || !core_.GetPaperPartProperty(paperId, part, property, &gbk)) return false;
  *text = Utf8(gbk);
  return true;
}

bool TCorePaperSource::HistoryPaperList(int paperId, int year, std::vector<int>* ids) {
  const TCoreFunctions& f = core_.Functions();
  ids->clear();
  if (!core_.Ready() || !f.GetHistoryPaperList) return false;
  // The count goes in as the buffer's capacity and comes back as the number of ids; the 0 before
  // it asks for all months.
  std::vector<int> buffer(kHistoryIds, -1);
  int count = kHistoryIds;
  if (!f.GetHistoryPaperList(paperId, year, 0, &count, buffer.data())) return false;
  // A count beyond the buffer is the library's mistake: what fits is taken.
  count = std::clamp(count, 0, kHistoryIds);
  // A reported 600 yields 512 ids and a reported -1 yields none, still with true.
  ids->assign(buffer.begin(), buffer.begin() + count);
  return true;
}

bool TCorePaperSource::RequestPaperDetail(int paperId) {
  return core_.Ready() && core_.ReqPaperDetail({paperId});
}
