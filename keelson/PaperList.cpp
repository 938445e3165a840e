// The paper list: lookup, getters, setters, navigation, properties, past issues and the merges
// of server replies.
#include "keelson/PaperList.h"

#include <algorithm>
#include <cstring>

#include "IMCommon/Utility.h"
#include "keelson/URLQuene.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "scrivener/TraceManager.h"

using namespace keelson;

namespace {

CTraceManager* Log() { return CTraceManager::Instance(); }

// A text property: at most len - 1 bytes, no terminator.
int PutUnterminated(char* buf, unsigned* len, const std::string& text) {
  // The zero test comes first because *len - 1 is unsigned and would wrap to a huge limit. With
  // *len 4 and a 5-byte text, 3 bytes are copied and *len comes back as 3.
  const size_t n = *len == 0 ? 0 : std::min<size_t>(text.size(), *len - 1);
  // The reader zero-fills its buffer: no terminator is added here.
  if (n > 0) std::memcpy(buf, text.data(), n);  // NOLINT(bugprone-not-null-terminated-result)
  *len = static_cast<unsigned>(n);
  return 1;
}

// A short property with its terminator when that fits in len.
int PutTerminated(char* buf, unsigned* len, const std::string& text) {
  // With *len 4, "12" is stored with a terminator and *len becomes 2, while "1234" fills all four
  // bytes without one. The count left in *len is therefore what gives the length.
  const size_t n = std::min<size_t>(text.size(), *len);
  if (n > 0) std::memcpy(buf, text.data(), n);
  if (n < *len) buf[n] = 0;
  *len = static_cast<unsigned>(n);
  return 1;
}

std::string Decimal(long long v) { return std::to_string(v); }

// Month and day of the date, or of today when it is out of range.
DateParts DateOrToday(double date) {
  DateParts parts{};
  if (!DateToParts(date, &parts)) {
    plat::SYSTEMTIME now;
    plat::GetLocalTime(&now);
    parts.year = now.wYear;
    parts.month = now.wMonth;
    parts.day = now.wDay;
  }
  return parts;
}

// "yyyy-mm-dd\n" of the date's parts.
void DateLine(const DateParts& parts, char* out, size_t size) {
  const auto inRange = [](int v, int low, int high) { return v >= low && v <= high; };
  // The hand-written path needs 12 bytes: ten for the date, one for the newline and one for the
  // terminator. A smaller buffer or a part that does not fit its digits goes through SafeFormat
  // instead.
  if (size < 12 || !inRange(parts.year, 0, 9999) || !inRange(parts.month, 0, 99) ||
      !inRange(parts.day, 0, 99)) {
    SafeFormat(out, size, "%04d-%02d-%02d\n", parts.year, parts.month, parts.day);
    return;
  }
  const auto digits = [](char* at, int v, int count) {
    // Digits are written from the last place backwards, which pads with zeros: 7 in two places
    // gives '7' at at[1], then '0' at at[0]. A negative value would give characters that are not
    // digits, hence the lower bound of 0 above.
    for (int i = count - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
  };
  digits(out, parts.year, 4);
  out[4] = '-';
  digits(out + 5, parts.month, 2);
  out[7] = '-';
  digits(out + 8, parts.day, 2);
  out[10] = '\n';
  out[11] = 0;
}

}  // namespace

namespace keelson {
// Cuts the text to size - 1 bytes and terminates it. A null buffer is skipped, so callers may pass
// null for a text they do not want.
void CopyOut(char* out, size_t size, const std::string& text) {
  if (out == nullptr || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}
}  // namespace keelson

// The queue may be null; the merges then store parts without queuing them for download.
CPaperList::CPaperList(CURLQuene* queue) : queue_(queue), folder_(plat::GetProgramDir()) {
  plat::InitializeCriticalSection(&lock_);
}

CPaperList::~CPaperList() { plat::DeleteCriticalSection(&lock_); }

// ---- lookup ----

CPaperList::PaperPtr CPaperList::FindCurrent(int32_t id) const { return byId_.FindShared(id); }

// Current papers come from the index, while a past issue is found by walking the history of the
// listed papers, which costs time in proportion to the issues held. It takes no lock itself, so
// the caller must hold it. The shared pointer keeps the record alive even if it leaves the list.
CPaperList::PaperPtr CPaperList::Find(int32_t id) const {
  if (!IsHistoryId(id)) return FindCurrent(id);
  for (const auto& paper : papers_)
    for (const auto& issue : paper->history)
      if (issue->id == id) return issue;
  return nullptr;
}

// Part -1 stands for the first part. An unknown paper, an unknown part and an empty part list all
// give kPartUnknown, so the result does not tell them apart. The caller holds the lock.
uint8_t CPaperList::PartStateUnlocked(int32_t paper, int32_t part) const {
  auto p = Find(paper);
  if (!p) return kPartUnknown;
  const paper_part* found = part == -1 ? (p->parts.empty() ? nullptr : &p->parts.front()) : p->FindPart(part);
  return found != nullptr ? found->state : static_cast<uint8_t>(kPartUnknown);
}

// The guard needs a non-const list, hence the cast. The prefix is returned as a copy, so it stays
// valid once the lock is released.
std::string CPaperList::UrlPrefix(int32_t id) const {
  CPaperListLock guard(const_cast<CPaperList&>(*this));
  auto p = Find(id);
  return p ? p->texts[CPaper::kUrlPrefix] : std::string();
}

// The index entry is made before the pointer is moved into the vector, because the move empties
// it. The id must not be listed yet: the index would replace its entry while the vector kept both
// papers.
void CPaperList::Append(PaperPtr paper) {
  byId_.Put(paper->id, paper);
  papers_.push_back(std::move(paper));
}

// The id is read from the vector, so the index entry has to go first. The index must be below
// papers_.size().
void CPaperList::RemoveAt(size_t index) {
  byId_.Erase(papers_[index]->id);
  papers_.erase(papers_.begin() + static_cast<std::ptrdiff_t>(index));
}

void CPaperList::Clear() {
  CPaperListLock guard(*this);
  papers_.clear();
  byId_.Clear();
  // Past issues live inside the papers just dropped, so the record of fetched months must go with
  // them; otherwise HistoryFetched would still report months whose issues are gone. Papers in
  // held_ survive, as that list has its own references.
  historyFetched_.clear();
}

// The count is of papers to come, on top of those listed; PaperIndex::Reserve wants the total, so
// the present size is added.
void CPaperList::Reserve(size_t count) {
  CPaperListLock guard(*this);
  papers_.reserve(papers_.size() + count);
  byId_.Reserve(byId_.Size() + count);
}

void CPaperList::Hold(const PaperPtr& paper) { held_.push_back(paper); }

// Drops one reference per call, so a paper held twice needs two releases. A paper that is not held
// is ignored.
void CPaperList::Release(const CPaper* paper) {
  for (auto it = held_.begin(); it != held_.end(); ++it)
    if (it->get() == paper) {
      held_.erase(it);
      return;
    }
}

// ---- getters ----

int CPaperList::GetPaperCount() {
  CPaperListLock guard(*this);
  return static_cast<int>(papers_.size());
}

// AddPaper stores the type as an unsigned byte, so -1 is kept as 255. Comparing both readings lets
// a caller ask with either -1 or 255.
int CPaperList::GetPaperCountByType(int type) {
  CPaperListLock guard(*this);
  return static_cast<int>(std::count_if(papers_.begin(), papers_.end(), [type](const PaperPtr& p) {
    return static_cast<int>(static_cast<int8_t>(p->type)) == type || p->type == type;
  }));
}

// A negative index means the last paper; an index past the end, or an empty list, gives -1.
int CPaperList::GetPaperIDByIndex(int index) {
  CPaperListLock guard(*this);
  if (papers_.empty()) return -1;
  if (index < 0) return papers_.back()->id;
  return static_cast<size_t>(index) < papers_.size() ? papers_[index]->id : -1;
}

namespace {
int PartIdAt(const CPaper& paper, int partIndex) {
  if (paper.parts.empty()) return -1;
  if (partIndex < 0) return paper.parts.back().id;
  return static_cast<size_t>(partIndex) < paper.parts.size() ? paper.parts[partIndex].id : -1;
}
}  // namespace

// Negative indexes pick the last paper or part. A return of 0 leaves both outputs untouched, while
// 1 only says that the paper exists: its part id may still be -1.
int CPaperList::GetPaperAndPartIDByIndex(int* paperId, int* partId, int paperIndex, int partIndex) {
  CPaperListLock guard(*this);
  if (papers_.empty()) return 0;
  if (paperIndex >= 0 && static_cast<size_t>(paperIndex) >= papers_.size()) return 0;
  const CPaper& paper = paperIndex < 0 ? *papers_.back() : *papers_[paperIndex];
  if (paperId != nullptr) *paperId = paper.id;
  if (partId != nullptr) *partId = PartIdAt(paper, partIndex);
  return 1;
}

int CPaperList::GetPartIDByIndex(int paperId, int partIndex) {
  CPaperListLock guard(*this);
  auto p = papers_.empty() ? nullptr : Find(paperId);
  return p ? PartIdAt(*p, partIndex) : -1;
}

int CPaperList::GetPaperPartCount(int paperId) {
  CPaperListLock guard(*this);
  auto p = papers_.empty() ? nullptr : Find(paperId);
  return p ? static_cast<int>(p->parts.size()) : -1;
}

int CPaperList::GetPaperHeadPartCount(int paperId) {
  CPaperListLock guard(*this);
  auto p = Find(paperId);
  return p ? p->headPartCount : 0;
}

int CPaperList::GetPaperIndex(int paperId) {
  CPaperListLock guard(*this);
  for (size_t i = 0; i < papers_.size(); ++i)
    if (papers_[i]->id == paperId) return static_cast<int>(i);
  return -1;
}

// Only an unknown paper gives -1. An unknown part gives the position after the last one, so in a
// paper of 3 parts it yields 3.
int CPaperList::GetPaperPartIndex(int paperId, int partId) {
  CPaperListLock guard(*this);
  auto p = papers_.empty() ? nullptr : Find(paperId);
  if (!p) return -1;
  const int index = p->PartIndex(partId);
  return index < 0 ? static_cast<int>(p->parts.size()) : index;
}

// The first paper has none before it and gives -1, whereas an id that is not listed is treated as
// standing after the end and gives the last paper.
int CPaperList::GetPrePaperID(int paperId) {
  CPaperListLock guard(*this);
  if (papers_.empty()) return -1;
  for (size_t i = 0; i < papers_.size(); ++i)
    if (papers_[i]->id == paperId) return i == 0 ? -1 : papers_[i - 1]->id;
  return papers_.back()->id;
}

int CPaperList::GetPrePartID(int paperId, int partId) {
  CPaperListLock guard(*this);
  auto p = papers_.empty() ? nullptr : Find(paperId);
  if (!p || p->parts.empty()) return -1;
  const int index = p->PartIndex(partId);
  if (index < 0) return p->parts.back().id;
  return index == 0 ? -1 : p->parts[index - 1].id;
}

int CPaperList::GetPartState(int paperId, int partId) {
  CPaperListLock guard(*this);
  return PartStateUnlocked(paperId, partId);
}

int CPaperList::GetCetChangeFileName(int paperId, int partId, char* out) {
  CPaperListLock guard(*this);
  auto p = Find(paperId);
  const paper_part* part = p ? p->FindPart(partId) : nullptr;
  if (part == nullptr || part->secondText.empty()) return 0;
  CopyOut(out, kTextBufferSize, part->secondText);
  return 1;
}

// Asks the index of current papers alone, so an issue kept in a paper's history is not found and
// gives 0 with the outputs untouched. The raw pointer is good only while the lock is held, which
// also guards the shared date text.
int CPaperList::NameOf(int32_t paperId, int* outId, char* name, char* dateText, int* type) {
  CPaperListLock guard(*this);
  // The reader asks this for every paper it lists: no reference count taken, no printf.
  const CPaper* found = byId_.Find(paperId);
  if (found == nullptr) return 0;
  const CPaper& paper = *found;
  CopyOut(name, kTextBufferSize, paper.texts[CPaper::kName]);
  if (outId != nullptr) *outId = paper.id;
  if (type != nullptr) *type = paper.type;
  // Papers listed together mostly share their issue date: its text is kept for the next one.
  // Today's stands in for a date out of range and is never kept.
  if (!(paper.issueDate == nameDate_)) {
    DateParts parts{};
    if (!DateToParts(paper.issueDate, &parts)) {
      char today[32];
      DateLine(DateOrToday(paper.issueDate), today, sizeof today);
      CopyOut(dateText, kTextBufferSize, today);
      return 1;
    }
    // The text is formatted before nameDate_ is set, and a failed conversion has returned by now,
    // so the pair kept for the next call always belongs together.
    DateLine(parts, nameDateText_, sizeof nameDateText_);
    nameDate_ = paper.issueDate;
  }
  CopyOut(dateText, kTextBufferSize, nameDateText_);
  return 1;
}

// ---- setters ----

int CPaperList::AddPaper(int paperId, const char* name, const char* date, char type, int order) {
  CPaperListLock guard(*this);
  // A known paper takes a new date and name only when the date is later than its own, so an older
  // or repeated record cannot set it back. The order is updated regardless of date unless it is
  // -1, and the result 0 means nothing was added.
  if (CPaper* known = byId_.Find(paperId)) {
    if (order != -1) known->order = static_cast<uint32_t>(order);
    if (date != nullptr) {
      const double when = DateFromText(date);
      if (when > known->issueDate) {
        known->issueDate = when;
        if (name != nullptr) known->texts[CPaper::kName] = name;
      }
    }
    return 0;
  }
  auto paper = std::make_shared<CPaper>();
  paper->id = paperId;
  paper->type = static_cast<uint8_t>(type);
  paper->issueDate = date != nullptr ? DateFromText(date) : 0.0;
  uint32_t sortIndex = 0;
  // SetSort enters orders for ids that are not listed as well; a paper added later picks up its
  // place here.
  if (LookupSortIndex(paperId, sortIndex)) paper->sortIndex = sortIndex;
  if (name != nullptr) paper->texts[CPaper::kName] = name;
  if (order != -1) paper->order = static_cast<uint32_t>(order);
  Append(std::move(paper));
  return 1;
}

int CPaperList::AddPart(int paperId, int partId, const char* date, int state, const char* fileName) {
  CPaperListLock guard(*this);
  auto p = Find(paperId);
  if (!p) return 0;
  // Parts belong to one issue of the paper: a part dated differently from the stored issue is
  // refused with 0 rather than mixed in.
  if (!IsSameDate(p->issueDate, DateFromText(date))) return 0;
  p->AddPart(partId, static_cast<uint8_t>(state), std::string(), fileName != nullptr ? fileName : "", {});
  p->SortParts();
  return 1;
}

int CPaperList::SetPartState(int paperId, int partId, unsigned char state, const char* fileName) {
  CPaperListLock guard(*this);
  auto p = Find(paperId);
  if (!p) {
    Log()->Trace(2, "SetPartState False nPaperID %d nState %d ", paperId, state);
    return 0;
  }
  int result = 0;
  if (paper_part* part = p->FindPart(partId)) {
    part->state = state;
    if (state == kPartDone) part->localFile = fileName != nullptr ? fileName : "";
    result = 1;
  }
  // Runs after the part has its new state and file name, and still under the lock, so that the
  // list cannot change meanwhile.
  if (state == kPartDone) WriteIndexFile();
  return result;
}

void CPaperList::SetSort(const unsigned* paperIds, const unsigned* orders, unsigned count) {
  if (paperIds == nullptr || orders == nullptr) return;
  for (unsigned i = 0; i < count; ++i) {
    CPaperListLock guard(*this);
    // The order is set on the paper if it is listed and entered by id in either case. Positions in
    // the list do not change until the Sort after the loop.
    if (auto p = FindCurrent(static_cast<int32_t>(paperIds[i]))) p->sortIndex = orders[i];
    EnterSortIndex(static_cast<int32_t>(paperIds[i]), orders[i]);
  }
  Sort();
}

void CPaperList::Sort() {
  CPaperListLock guard(*this);
  // Papers compare by type, then sort index, then order. The id settles what is left, so the
  // result does not depend on arrival order; as it is compared unsigned, -1 comes after the
  // positive ids. Sorting moves only the vector's pointers, so the id index stays valid.
  const auto before = [](const PaperPtr& a, const PaperPtr& b) {
    if (a->type != b->type) return a->type < b->type;
    if (a->sortIndex != b->sortIndex) return a->sortIndex < b->sortIndex;
    if (a->order != b->order) return a->order < b->order;
    return static_cast<uint32_t>(a->id) < static_cast<uint32_t>(b->id);
  };
  // A paper-list reply usually comes in this order already.
  if (!std::is_sorted(papers_.begin(), papers_.end(), before))
    std::stable_sort(papers_.begin(), papers_.end(), before);
}

// ---- navigation ----

int CPaperList::ReturnPart(const CPaper& paper, const paper_part& part, int* outPaper, int* outPart,
                           char* outFile, char* outUrl) {
  if (outPaper != nullptr) *outPaper = paper.id;
  if (outPart != nullptr) *outPart = part.id;
  CopyOut(outUrl, kUrlBufferSize, part.url);
  // The file name is filled in only for a downloaded part; for other states outFile keeps what it
  // held, so callers must check the returned state before reading it.
  if (part.state == kPartDone) {
    CopyOut(outFile, kTextBufferSize, part.localFile);
    Log()->Trace(3, "PaperList.cpp %d %s", __LINE__, part.localFile.c_str());
  }
  return part.state;
}

int CPaperList::PreviousHead(size_t from, int* outPaper, int* outPart, char* outFile, char* outUrl,
                             int none) {
  // The test precedes the decrement: from 3 the loop visits 2 and 1, and from 1 it visits nothing.
  // Paper 0 is handled after the loop. The list must not be empty.
  for (size_t i = from; i-- > 1;) {
    const CPaper& paper = *papers_[i];
    if (!paper.parts.empty() && paper.parts.front().state == kPartDone)
      return ReturnPart(paper, paper.parts.front(), outPaper, outPart, outFile, outUrl);
  }
  // The first paper's head counts only when it is downloaded; a head passed on the way that is
  // not downloaded is never paired with another paper's id.
  const CPaper& first = *papers_.front();
  if (!first.parts.empty() && first.parts.front().state == kPartDone)
    return ReturnPart(first, first.parts.front(), outPaper, outPart, outFile, outUrl);
  if (outPaper != nullptr) *outPaper = -1;
  return none;
}

// Forwards, it gives the head of the next paper that is not skipped, whatever its state;
// backwards, only a downloaded head counts. With paperId -1, forwards starts at the first paper
// itself instead of the one after it.
int CPaperList::GetNextPapersHead(int paperId, int* outPaper, int* outPart, char* outFile, char* outUrl,
                                  int next) {
  CPaperListLock guard(*this);
  Log()->Trace(0, "Enter GetNextPapersHead ");
  if (papers_.empty()) return kPartEnd;
  size_t start = 0;
  if (paperId != -1) {
    // GetPaperIndex takes the lock again while it is already held here, so the lock has to be
    // reentrant.
    const int index = GetPaperIndex(paperId);
    if (index < 0) return kPartEnd;
    start = static_cast<size_t>(index);
  }
  if (next != 0) {
    size_t at = start;
    if (paperId != -1) {
      // The empty loop leaves `at` on the first later paper that is not skipped, or at
      // papers_.size() when there is none.
      for (at = start + 1; at < papers_.size() && papers_[at]->order == kSkippedOrder; ++at) {
      }
      if (at >= papers_.size()) {
        if (outPaper != nullptr) *outPaper = -1;
        return kPartEnd;
      }
    }
    const CPaper& paper = *papers_[at];
    if (!paper.parts.empty())
      return ReturnPart(paper, paper.parts.front(), outPaper, outPart, outFile, outUrl);
    if (outPaper != nullptr) *outPaper = paper.id;
    return kPartUnknown;
  }
  if (start == 0) {
    if (outPaper != nullptr) *outPaper = -1;
    return kPartNone;
  }
  return PreviousHead(start, outPaper, outPart, outFile, outUrl, kPartUnknown);
}

// Returns a position in papers_, not an id. Papers without parts are passed over, so the caller
// may use the front part.
int CPaperList::FirstShownPaper() const {
  for (size_t i = 0; i < papers_.size(); ++i)
    if (papers_[i]->order != kSkippedOrder && !papers_[i]->parts.empty()) return static_cast<int>(i);
  return -1;
}

// A past issue is walked only within its own parts, while a current paper runs on into its
// neighbours. A part id that is not found starts at the near end: the first part going forwards,
// the last going backwards.
int CPaperList::GetNextPart(int paperId, int partId, int* outPaper, int* outPart, char* outFile, char* outUrl,
                            int next) {
  CPaperListLock guard(*this);
  if (IsHistoryId(paperId)) {
    auto issue = Find(paperId);
    if (!issue || issue->parts.empty()) {
      if (outPaper != nullptr) *outPaper = -1;
      return kPartNone;
    }
    if (outPaper != nullptr) *outPaper = issue->id;
    const auto& parts = issue->parts;
    const int index = issue->PartIndex(partId);
    size_t at = 0;
    if (next == 0) {
      if (index == 0) {
        if (outPaper != nullptr) *outPaper = -1;
        return kPartNone;
      }
      // With 3 parts, index 2 steps back to 1, and an unknown part (-1) starts at 2. Index 0 has
      // returned above, so the subtraction cannot wrap.
      at = index < 0 ? parts.size() - 1 : static_cast<size_t>(index) - 1;
    } else {
      if (index >= 0 && static_cast<size_t>(index) + 1 == parts.size()) {
        if (outPaper != nullptr) *outPaper = -1;
        return kPartNone;
      }
      at = index < 0 ? 0 : static_cast<size_t>(index) + 1;
    }
    return ReturnPart(*issue, parts[at], outPaper, outPart, outFile, outUrl);
  }

  int position = -1;
  if (paperId == -1) {
    position = FirstShownPaper();
    partId = -1;
  } else {
    position = GetPaperIndex(paperId);
  }
  if (position < 0) return kPartEnd;
  const CPaper& paper = *papers_[position];
  const int index = paper.PartIndex(partId);
  if (next == 0) {
    if (!paper.parts.empty() && index != 0) {
      const size_t at = index < 0 ? paper.parts.size() - 1 : static_cast<size_t>(index) - 1;
      return ReturnPart(paper, paper.parts[at], outPaper, outPart, outFile, outUrl);
    }
    if (position == 0) {
      if (outPaper != nullptr) *outPaper = -1;
      return kPartNone;
    }
    // Stepping back from the first part leads to the first part of an earlier paper, not to its
    // last, and only to one already downloaded.
    return PreviousHead(static_cast<size_t>(position), outPaper, outPart, outFile, outUrl, kPartNone);
  }
  if (index < 0) {
    if (paper.parts.empty()) {
      if (outPaper != nullptr) *outPaper = paper.id;
      return kPartUnknown;
    }
    return ReturnPart(paper, paper.parts.front(), outPaper, outPart, outFile, outUrl);
  }
  if (static_cast<size_t>(index) + 1 < paper.parts.size())
    return ReturnPart(paper, paper.parts[index + 1], outPaper, outPart, outFile, outUrl);
  // The paper has more parts than are held, so the walk stops here instead of jumping to the next
  // paper. With headPartCount 8 and 5 parts held, the step after the fifth gives this paper's id
  // and kPartUnknown.
  if (paper.parts.size() < paper.headPartCount) {
    if (outPaper != nullptr) *outPaper = paper.id;
    return kPartUnknown;
  }
  // Papers without parts are passed over here, whereas GetNextPapersHead stops at one and reports
  // its id.
  for (size_t at = static_cast<size_t>(position) + 1; at < papers_.size(); ++at) {
    const CPaper& following = *papers_[at];
    if (following.order != kSkippedOrder && !following.parts.empty())
      return ReturnPart(following, following.parts.front(), outPaper, outPart, outFile, outUrl);
  }
  if (outPaper != nullptr) *outPaper = -1;
  return kPartEnd;
}

// ---- properties ----

int CPaperList::PaperProperty(const CPaper& paper, const CPaperList* list, int property, char* buf,
                              unsigned* len) {
  if (buf == nullptr || len == nullptr) return 0;
  switch (property) {
    case 1:
      return PutUnterminated(buf, len, paper.texts[10]);
    case 2: {
      const std::string text = Decimal(paper.parts.empty() ? -1 : paper.parts.front().id);
      // A number that does not fit is refused instead of cut, since a shortened id would read as
      // another one: 1234 in 3 bytes would become 123.
      if (text.size() > *len) {
        if (*len > 0) buf[0] = 0;
        *len = 0;
        return 0;
      }
      return PutTerminated(buf, len, text);
    }
    case 3: {
      // A past issue shows its owner's name. Its own name is used when it has no owner, when the
      // owner is no longer listed, or when no list was passed.
      if (paper.ownerId != -1 && list != nullptr)
        if (auto owner = list->FindCurrent(paper.ownerId)) return PutUnterminated(buf, len, owner->texts[0]);
      return PutUnterminated(buf, len, paper.texts[0]);
    }
    case 4:
      return PutTerminated(buf, len, DateText(paper.issueDate));
    case 5:
    case 9:
      return PutUnterminated(buf, len, paper.texts[8]);
    case 6:
      return PutTerminated(buf, len, Decimal(paper.ownerId));
    case 7:
      // The content provider: the paper list's own record carries it as T7, while T12 comes
      // only with a part list; a list never opened would show none.
      return PutUnterminated(buf, len, paper.texts[12].empty() ? paper.texts[7] : paper.texts[12]);
    case 8:
      if (*len < 1) return 0;
      buf[0] = paper.trial != 0 ? '1' : '0';
      *len = 1;
      return 1;
    case 10:
    case 11:
    case 12:
    case 13:
      // Properties 10 to 13 map to texts 2 to 5.
      return PutUnterminated(buf, len, paper.texts[property - 8]);
    case 14:
      return PutUnterminated(buf, len, paper.texts[11]);
    default:
      return 0;
  }
}

int CPaperList::GetPaperProperty(int paperId, int property, char* buf, unsigned* len) {
  Log()->Trace(1, "GetPaperProperty(nPaperID=%d,nPropertyID=%d,buf,len)\r\n", paperId, property);
  CPaperListLock guard(*this);
  auto p = Find(paperId);
  if (!p) {
    Log()->Trace(2, "not found the paper by paperid\r\n");
    return 0;
  }
  return PaperProperty(*p, this, property, buf, len);
}

int CPaperList::GetPaperPartProperty(int paperId, int partId, int property, char* buf, unsigned* len) {
  if (buf == nullptr || len == nullptr) return 0;
  CPaperListLock guard(*this);
  auto p = Find(paperId);
  if (!p) return 0;
  const paper_part* part = p->FindPart(partId);
  // Handled before the null test because an unknown part has an answer too. Until MergePartList
  // has set partListState to 2 the value is 0 even for a known part; after that it is the part's
  // state, or 2 for an unknown part.
  if (property == 4) {
    int value = 0;
    if (p->partListState == 2) value = part != nullptr ? part->state : 2;
    return PutTerminated(buf, len, Decimal(value));
  }
  if (part == nullptr) return 0;
  switch (property) {
    case 1:
      return PutUnterminated(buf, len, part->changeName);
    case 3:
      return PutUnterminated(buf, len, part->localFile);
    case 2: {
      const std::string& prefix = p->texts[CPaper::kUrlPrefix];
      // The prefix is added only when the address does not already begin with it: with prefix
      // "a/", "b.x" becomes "a/b.x" and "a/b.x" stays as it is. An empty prefix matches at once
      // and changes nothing.
      std::string text = part->url.compare(0, prefix.size(), prefix) == 0 ? part->url : prefix + part->url;
      if (text.size() > kUrlBufferSize - 1) text.resize(kUrlBufferSize - 1);
      return PutUnterminated(buf, len, text);
    }
    default:
      return 0;
  }
}

// ---- past issues ----

bool CPaperList::HistoryFetched(int paperId, int year, int month) const {
  CPaperListLock guard(const_cast<CPaperList&>(*this));
  // Month 0 stands for the whole year, so an entry {id, 2024, 0} answers for each month of 2024.
  // The reverse does not hold: single months entered one by one do not make the whole year count
  // as fetched.
  return historyFetched_.count({paperId, year, month}) != 0 || historyFetched_.count({paperId, year, 0}) != 0;
}

void CPaperList::MarkHistoryFetched(int paperId, int year, int month) {
  CPaperListLock guard(*this);
  historyFetched_.insert({paperId, year, month});
}

// Appends to ids without clearing it, past issues first and the paper's own id last. The result is
// 1 even when nothing matches; -1 means the paper is unknown. Issues whose date cannot be
// converted are left out.
int CPaperList::CollectHistory(int paperId, int year, int month, std::vector<int32_t>& ids) {
  CPaperListLock guard(*this);
  auto p = Find(paperId);
  if (!p) return -1;
  auto matches = [&](const CPaper& paper) {
    DateParts parts{};
    if (!DateToParts(paper.issueDate, &parts)) return false;
    return parts.year == year && (month == 0 || parts.month == month);
  };
  for (const auto& issue : p->history)
    if (matches(*issue)) ids.push_back(issue->id);
  if (matches(*p)) ids.push_back(p->id);
  return 1;
}

int CPaperList::GetHistoryPaperInfo(int issueId, char* dateText, char* text) {
  if (dateText == nullptr || text == nullptr) return 0;
  CPaperListLock guard(*this);
  // Find would also return a current paper, so the id is checked first to accept past issues only.
  auto issue = IsHistoryId(issueId) ? Find(issueId) : nullptr;
  if (!issue) return 0;
  const DateParts parts = DateOrToday(issue->issueDate);
  char date[16];
  SafeFormat(date, sizeof date, "%02d-%02d\n", parts.month, parts.day);
  CopyOut(dateText, kTextBufferSize, date);
  CopyOut(text, kHistoryTextSize, issue->texts[CPaper::kDescription]);
  return 1;
}

// ---- merges ----

void CPaperList::QueueParts(CPaper& paper) {
  if (queue_ == nullptr) return;
  queue_->SetCurrentPaper(paper.id);
  for (auto& part : paper.parts) {
    // States are compared by rank: a part already queued or further on is not pushed again, so a
    // repeated part list does not queue it twice. The enum order of the part states matters here.
    if (part.state >= kPartQueued) continue;
    queue_->Push(paper.id, part.id, part.url);
    part.state = kPartQueued;
  }
}

void CPaperList::MergePartList(const CPaper& received, bool withExt) {
  CPaperListLock guard(*this);
  auto stored = Find(received.id);
  if (!stored) {
    Log()->Trace(4, "OnExtendInfoAndURLComing pCurPaper == null\n");
    return;
  }
  CPaper& s = *stored;
  s.partListState = 2;
  if (withExt) s.CopyExtFrom(received);
  if (s.parts.empty()) {
    s.parts = received.parts;
  } else {
    for (const auto& part : received.parts) {
      if (paper_part* known = s.FindPart(part.id)) {
        // The reply knows nothing of what was downloaded here, so state and file name are saved
        // before the part is overwritten and put back afterwards. Losing them would queue a
        // finished part again.
        const uint8_t state = known->state;
        std::string localFile = std::move(known->localFile);
        *known = part;
        known->state = state;
        known->localFile = std::move(localFile);
      } else {
        s.parts.push_back(part);
      }
    }
  }
  // The field has 16 bits; without the cap, 65536 parts would be stored as 0.
  s.headPartCount = static_cast<uint16_t>(std::min<size_t>(s.parts.size(), 0xFFFF));
  s.SortParts();
  // While the queue still works on another paper, the parts are stored but not queued. An empty
  // queue, or one already on this paper, takes them at once.
  if (queue_ != nullptr && !queue_->IsEmpty() && queue_->CurrentPaper() != s.id) return;
  QueueParts(s);
}

void CPaperList::StoreHistoryParts(const CPaper& received) {
  CPaperListLock guard(*this);
  auto owner = FindCurrent(received.ownerId);
  if (!owner) {
    Log()->Trace(4, "OnHisPaperURLComing pOwnerPaper == null\n");
    return;
  }
  for (auto& issue : owner->history) {
    if (issue->id != received.id) continue;
    if (issue->parts.empty()) {
      issue->parts = received.parts;
    } else {
      for (const auto& part : received.parts) {
        // A known part of a past issue takes only the new address, so its state and local file
        // remain.
        if (paper_part* known = issue->FindPart(part.id))
          known->url = part.url;
        else
          issue->parts.push_back(part);
      }
    }
    issue->headPartCount = static_cast<uint16_t>(std::min<size_t>(issue->parts.size(), 0xFFFF));
    issue->SortParts();
    return;
  }
  // No such issue is stored yet, so a copy of the whole received record becomes the issue, parts
  // included.
  auto issue = std::make_shared<CPaper>(received);
  issue->headPartCount = static_cast<uint16_t>(std::min<size_t>(issue->parts.size(), 0xFFFF));
  owner->history.push_back(std::move(issue));
}

void CPaperList::AddHistory(const CPaper& issue) {
  CPaperListLock guard(*this);
  auto owner = FindCurrent(issue.ownerId);
  if (!owner) return;
  auto& history = owner->history;
  // An earlier record with this id is removed first, so the history holds one entry for it. The
  // new record replaces the old one whole, including its parts, unlike StoreHistoryParts, which
  // updates in place.
  history.erase(
      std::remove_if(history.begin(), history.end(), [&](const PaperPtr& p) { return p->id == issue.id; }),
      history.end());
  history.push_back(std::make_shared<CPaper>(issue));
}

bool CPaperList::MergeBasicFromList(const uint8_t* record, size_t size) {
  int32_t id = 0;
  double issueDate = 0.0;
  CPaperListLock guard(*this);
  CPaper* stored =
      record != nullptr && size >= 4 ? byId_.Find(static_cast<int32_t>(plat::GetBE32(record))) : nullptr;
  // A paper just listed has nothing to drop: the record goes straight into it (a malformed one
  // leaves it unchanged).
  if (stored != nullptr && stored->parts.empty() && stored->partListState == 0)
    return stored->DecodeBasic(record, size);
  // The record is checked before anything is dropped, so a malformed one returns false and leaves
  // the stored parts alone.
  if (!PeekBasic(record, size, id, issueDate)) return false;
  // True says only that the record is well formed; nothing is stored for an unknown paper, and
  // adding it is left to the caller.
  if (stored == nullptr) return true;
  // Another date means a new issue, to which the stored parts do not belong. The comparison must
  // come before DecodeBasic writes the record into the paper.
  if (!IsSameDate(stored->issueDate, issueDate)) {
    stored->parts.clear();
    stored->partListState = 0;
  }
  return stored->DecodeBasic(record, size);
}

void CPaperList::MergeBasicInfo(const CPaper& received) {
  CPaperListLock guard(*this);
  auto stored = Find(received.id);
  if (!stored) {
    auto paper = std::make_shared<CPaper>(received);
    // The received record is the basic information itself, so the new paper need not ask for it.
    // It is added at the end; this method does not sort.
    paper->needsBasicInfo = false;
    Append(std::move(paper));
    return;
  }
  // As in MergeBasicFromList, the dates are compared before the copies below, while the stored
  // paper still has its old one.
  if (!IsSameDate(stored->issueDate, received.issueDate)) {
    stored->parts.clear();
    stored->partListState = 0;
  }
  stored->CopyBasicFrom(received);
  stored->CopyExtFrom(received);
}
