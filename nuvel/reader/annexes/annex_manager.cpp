/*
 * Holds the annexes known to the reader, finds them by page and point, and passes new ones to the
 * service. annexes_ is the full list in order of arrival; pages_ is an index over it, keyed by
 * paper and part, so changing either number on a listed annex calls for Reindex. FIsNew marks what
 * is still to be submitted: SubmitNewAnnexes handles local-document annexes when they get a paper,
 * SubmitChangedAnnexes those that already have one. Service calls can let other events in, so the
 * submit loops walk a copy of the list.
 */
#include "nuvel/reader/annexes/annex_manager.h"

#include <algorithm>

#include "handbill/Handbill.h"

TAnnexManager::~TAnnexManager() {
  pages_.clear();
  annexes_.clear();
}

// Looks up without creating: the index operator used by Append would leave an empty page behind
// for each miss.
const TAnnexManager::Page* TAnnexManager::FindPage(int32_t paper, int32_t part) const {
  auto it = pages_.find(PageKey(paper, part));
  return it == pages_.end() ? nullptr : &it->second;
}

void TAnnexManager::Append(TAnnexPtr annex) {
  Page& page = pages_[PageKey(annex->paperId, annex->partId)];
  AppendTo(page, std::move(annex));
}

void TAnnexManager::AppendTo(Page& page, TAnnexPtr annex) {
  page.all.push_back(annex);
  if (!annex->FHidden) page.visible.push_back(annex);
  // Moved last, because the lines above still read the pointer and copy it into the page's lists.
  annexes_.push_back(std::move(annex));
}

void TAnnexManager::Reindex() {
  pages_.clear();
  // The list is moved out first, since Append pushes into annexes_ while this loop reads. The
  // order of the annexes is kept.
  std::vector<TAnnexPtr> list = std::move(annexes_);
  annexes_.clear();
  for (TAnnexPtr& a : list) Append(std::move(a));
}

void TAnnexManager::OnPlatformEvent(int eventCode, intptr_t data) {
  if (eventCode != kAnnexEvent || data == 0) return;
  // data carries the address of a notice record, which has to stay valid until this call returns.
  const auto* notice = reinterpret_cast<const AdverNotifyRecord*>(data);
  AddFromPlatformEvent(notice->length, notice->data);
}

TAnnexPtr TAnnexManager::AddFromPlatformEvent(uint32_t length, const uint8_t* record) {
  if (record == nullptr || length > kAnnexRecordMax) {
    AnnexLog("错误 :annex notice dropped, length " + std::to_string(length));
    return nullptr;
  }
  auto annex = std::make_shared<TAdverisment>();
  if (annex->RecordFromBytes(record, length) == 0) return nullptr;
  annex->MarkRegistered();
  // A null result therefore means a refused record or a duplicate id; in both cases nothing was
  // listed.
  return AddRgn(annex) ? annex : nullptr;
}

// Makes the new annex the one shown on its page. If id 5 is visible and id 7 arrives, 5 is marked
// hidden and visible holds just 7, while 5 stays in the page's full list. Hidden annexes are not
// compared for duplicates.
bool TAnnexManager::AddRgn(const TAnnexPtr& annex) {
  if (!annex) return false;
  // An unsubmitted annex (id 0) is never a duplicate: two may be drawn on one page.
  Page& page = pages_[PageKey(annex->paperId, annex->partId)];
  if (annex->id != 0) {
    for (const TAnnexPtr& a : page.visible) {
      if (!a->FHidden && a->id == annex->id) {
        AnnexLog("错误 :AddRgn重复ID" + annex->GetDescription());
        annex->DestroyView();
        return false;
      }
    }
  }
  // Every other annex of the page is hidden already.
  for (const TAnnexPtr& a : page.visible) a->FHidden = 1;
  page.visible.clear();
  AppendTo(page, annex);
  return true;
}

bool TAnnexManager::RemoveRgn(const TAnnexPtr& annex) {
  if (!annex || IndexOfAnnex(annex.get()) < 0) {
    AnnexLog("错误 :RemoveRgn ID不存在" + std::to_string(annex ? annex->id : 0));
    return false;
  }
  // The advertising client's answer is awaited with the queue pumped: a second removal of
  // the same annex must not start meanwhile.
  if (std::find(removing_.begin(), removing_.end(), annex.get()) != removing_.end()) return false;
  removing_.push_back(annex.get());
  // The caller's pointer may be the listed one, erased below: this copy keeps it alive.
  TAnnexPtr keep = annex;  // NOLINT(performance-unnecessary-copy-initialization)
  bool allowed = false;
  keep->OnBeforeDelete(service_, allowed);
  // Searched for again, as removals of other annexes may have changed this list during the wait.
  removing_.erase(std::find(removing_.begin(), removing_.end(), keep.get()));
  if (!allowed) return false;
  // Likewise looked up afresh: a position taken before the wait may now belong to another annex,
  // or this one may be gone.
  auto it = std::find(annexes_.begin(), annexes_.end(), keep);
  if (it != annexes_.end()) annexes_.erase(it);
  // A submit waiting meanwhile may have moved the annex to its paper: the whole index anew.
  Reindex();
  return true;
}

// An id of -1 takes the first annex on the page that is not hidden, in order of arrival.
TAnnexPtr TAnnexManager::FindAnnex(int32_t paper, int32_t part, int32_t id) const {
  const Page* page = FindPage(paper, part);
  if (!page) return nullptr;
  for (const TAnnexPtr& a : page->all)
    if (!a->FHidden && (id == -1 || a->id == id)) return a;
  return nullptr;
}

int TAnnexManager::IndexOfAnnex(const TAdverisment* annex) const {
  for (size_t i = 0; i < annexes_.size(); ++i)
    if (annexes_[i].get() == annex) return static_cast<int>(i);
  return -1;
}

bool TAnnexManager::HasNewAnnexes() const {
  return std::any_of(annexes_.begin(), annexes_.end(), [](const TAnnexPtr& a) { return a->FIsNew != 0; });
}

// Where annexes overlap, the one whose centre is nearest wins, and on a tie the earlier one. For
// the point (10, 10), squares 0..40 and 0..24 have centres 20 and 12 and squared distances 200 and
// 8, so the smaller square is taken. The 64-bit sums keep large coordinates from overflowing.
TAnnexPtr TAnnexManager::AnnexAt(int32_t x, int32_t y, int32_t part, int32_t paper) const {
  TAnnexPtr best;
  int64_t bestDistance = 0;
  const Page* page = FindPage(paper, part);
  if (!page) return nullptr;
  for (const TAnnexPtr& a : page->all) {
    if (a->FHidden || !a->currentRect.Contains(x, y)) continue;
    const TAnnexRect& r = a->currentRect;
    const int64_t dx = (static_cast<int64_t>(r.left) + r.right) / 2 - x;
    const int64_t dy = (static_cast<int64_t>(r.top) + r.bottom) / 2 - y;
    const int64_t d = dx * dx + dy * dy;
    if (!best || d < bestDistance) {
      best = a;
      bestDistance = d;
    }
  }
  return best;
}

void TAnnexManager::SubmitNewAnnexes(int32_t paper) {
  // A snapshot: the submit waits with the queue pumped, and the list may change meanwhile.
  const std::vector<TAnnexPtr> snapshot = annexes_;
  bool moved = false;
  for (const TAnnexPtr& a : snapshot) {
    if (!a->FIsNew || a->paperId != kLocalDocumentPaper) continue;
    // A local file not uploaded yet has no address to send: it waits for the next publish.
    if (!a->FIsRemote && a->FRemoteURL.empty()) {
      AnnexLog("错误 :SubmitNewAnnexes not uploaded " + a->GetDescription());
      continue;
    }
    uint8_t buffer[kAnnexRecordMax];
    // Set before the record is built, so that the bytes sent name the target paper; the failure
    // branch puts the old value back.
    a->paperId = paper;
    const size_t length =
        a->RecordToBytesWithText(a->FIsRemote ? a->text : a->FRemoteURL, buffer, sizeof buffer);
    // A record that does not fit has length 0 and is not sent; its result 0 then takes the failure
    // branch.
    const int result = length == 0 ? 0 : service_.UpdateAdver(buffer, length);
    // Results above 1 are the new annex id; 0, 1 and negative values count as failure.
    if (result > 1) {
      a->FIsNew = 0;
      a->id = result;
      a->MarkRegistered();
      a->FUploadState = 7;
      moved = true;  // now an annex of the paper
    } else {
      // Still a local-document annex: saved again with the publish, submitted next time.
      a->paperId = kLocalDocumentPaper;
      AnnexLog("错误 :SubmitNewAnnexes " + std::to_string(result) + " " + a->GetDescription());
    }
  }
  if (moved) Reindex();
}

// Paper and part stay as they are here, so no Reindex is needed. An annex that fails keeps FIsNew
// and goes out again with the next save.
void TAnnexManager::SubmitChangedAnnexes() {
  const std::vector<TAnnexPtr> snapshot = annexes_;
  for (const TAnnexPtr& a : snapshot) {
    if (!a->FIsNew || a->paperId == kLocalDocumentPaper) continue;
    uint8_t buffer[kAnnexRecordMax];
    const size_t length = a->RecordToBytes(buffer, sizeof buffer);
    const int result = length == 0 ? 0 : service_.UpdateAdver(buffer, length);
    if (result > 1) {
      a->FIsNew = 0;
      a->id = result;
      a->MarkRegistered();
    } else {
      AnnexLog("错误 :SubmitChangedAnnexes " + std::to_string(result) + " " + a->GetDescription());
    }
  }
}

// Writes a four-byte count, lowest byte first, and then the records: three annexes begin with 03
// 00 00 00. stream is assigned at the very end, so on failure it keeps its former content.
bool TAnnexManager::SaveToStream(std::string& stream) const {
  std::string records;
  uint32_t count = 0;
  for (const TAnnexPtr& a : annexes_) {
    if (!a->FIsNew || a->paperId != kLocalDocumentPaper) continue;
    uint8_t buffer[kAnnexRecordMax];
    const size_t length = a->RecordToBytes(buffer, sizeof buffer);
    if (length == 0) return false;
    records.append(reinterpret_cast<const char*>(buffer), length);
    ++count;
  }
  uint8_t head[4];
  for (int i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(count >> (8 * i));
  stream.assign(reinterpret_cast<const char*>(head), 4);
  stream += records;
  return true;
}

bool TAnnexManager::LoadFromBuffer(const uint8_t* data, size_t length) {
  if (data == nullptr || length < 4) return false;
  const uint32_t count = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  if (count > kAnnexStreamMaxCount) {
    AnnexLog("错误 :annex stream refused, count " + std::to_string(count));
    return false;
  }
  // Read everything first: a bad stream loses none of the annexes listed now.
  std::vector<TAnnexPtr> loaded;
  size_t offset = 4;
  for (uint32_t i = 0; i < count; ++i) {
    // This difference cannot wrap: offset starts at 4 with length at least 4, and each record was
    // checked to fit before offset moved past it.
    if (length - offset < 2) return false;
    // A record starts with its own size, low byte first and counting these two bytes: 2C 01 means
    // 300, and the next record begins 300 bytes further on.
    const size_t total = static_cast<size_t>(data[offset] | data[offset + 1] << 8);
    if (total > length - offset || total > kAnnexRecordMax) {
      AnnexLog("错误 :annex stream refused, record " + std::to_string(i));
      return false;
    }
    auto annex = std::make_shared<TAdverisment>();
    if (annex->RecordFromBytes(data + offset, total) == 0) return false;
    // Not yet submitted: a local-document annex without an id is saved and submitted again.
    if (annex->paperId == kLocalDocumentPaper && annex->id == 0) annex->FIsNew = 1;
    loaded.push_back(std::move(annex));
    offset += total;
  }
  // The loaded annexes replace the local-document ones; those of other papers stay listed.
  RemoveLocalAnnexes();
  for (TAnnexPtr& a : loaded) Append(std::move(a));
  return true;
}

// Clears the list and the index alike, so no Reindex is needed. The paper is the upper 32 bits of
// a page key.
void TAnnexManager::RemoveLocalAnnexes() {
  std::erase_if(annexes_, [](const TAnnexPtr& a) { return a->paperId == kLocalDocumentPaper; });
  std::erase_if(
      pages_, [](const auto& page) { return static_cast<int32_t>(page.first >> 32) == kLocalDocumentPaper; });
}

// Maps old part numbers to new ones, with 0 for a part that is gone; parts not in the map stay.
// With 2 to 3 and 3 to 0, an annex on part 2 ends on 3 and is not dropped, because each annex is
// looked up once, by its old number.
void TAnnexManager::MoveLocalAnnexes(const std::map<int32_t, int32_t>& newPartOf) {
  bool changed = false;
  std::erase_if(annexes_, [&](const TAnnexPtr& a) {
    if (a->paperId != kLocalDocumentPaper) return false;
    const auto to = newPartOf.find(a->partId);
    if (to == newPartOf.end() || to->second == a->partId) return false;
    changed = true;
    if (to->second != 0) {
      a->partId = to->second;
      return false;
    }
    // On a part that is gone, just the unsubmitted annexes are dropped; a submitted one stays
    // listed under its old part.
    if (!a->FIsNew) return false;
    a->DestroyView();
    return true;
  });
  // The pages' lists are rebuilt from the moved annexes.
  if (changed) Reindex();
}
