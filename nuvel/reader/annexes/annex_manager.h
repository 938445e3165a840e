#pragma once
// Every annex the reader knows: those the advertising client sends (event 2500), those drawn
// in the reader, and the local-document annexes of an open publish.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "nuvel/reader/annexes/annex_record.h"

using TAnnexPtr = std::shared_ptr<TAdverisment>;

constexpr int kAnnexEvent = 2500;
constexpr uint32_t kAnnexStreamMaxCount = 1024;

class TAnnexManager {
 public:
  explicit TAnnexManager(TAdverService& service) : service_(service) {}
  ~TAnnexManager();
  TAnnexManager(const TAnnexManager&) = delete;
  TAnnexManager& operator=(const TAnnexManager&) = delete;

  // Event 2500 carries the address of {uint32 length, pointer to the record}.
  void OnPlatformEvent(int eventCode, intptr_t data);
  // The annex that was listed, or none (refused, duplicate).
  TAnnexPtr AddFromPlatformEvent(uint32_t length, const uint8_t* record);

  // False when the annex was a duplicate and stays out of the list.
  bool AddRgn(const TAnnexPtr& annex);
  bool RemoveRgn(const TAnnexPtr& annex);

  TAnnexPtr FindAnnex(int32_t paper, int32_t part, int32_t id) const;
  int IndexOfAnnex(const TAdverisment* annex) const;
  const std::vector<TAnnexPtr>& GetAnnexList() const { return annexes_; }
  bool HasNewAnnexes() const;
  TAnnexPtr AnnexAt(int32_t x, int32_t y, int32_t part, int32_t paper) const;

  void QueryAllAnnexes() { service_.QueryAdvers(-2, -2); }
  void SubmitNewAnnexes(int32_t paper);
  void SubmitChangedAnnexes();
  // The new local-document annexes as a count and their records; false when one is refused.
  bool SaveToStream(std::string& stream) const;
  // Replaces the local-document annexes by those of `data`; false when the stream is refused
  // (a count over 1024, or a record that does not fit what is left). Bytes after the last
  // record are ignored.
  bool LoadFromBuffer(const uint8_t* data, size_t length);
  void RemoveLocalAnnexes();
  // The local document's pages were renumbered: the annexes of page `old` move to page
  // `newPartOf[old]` (pages not named stay); the unsubmitted ones of a page mapped to 0, a
  // deleted page, go with it.
  void MoveLocalAnnexes(const std::map<int32_t, int32_t>& newPartOf);

 private:
  // Each page's annexes, so that a reply with thousands of them merges in linear time.
  struct Page {
    std::vector<TAnnexPtr> all;      // in list order
    std::vector<TAnnexPtr> visible;  // not hidden by a newer one since they were listed
  };
  static uint64_t PageKey(int32_t paper, int32_t part) {
    return static_cast<uint64_t>(static_cast<uint32_t>(paper)) << 32 | static_cast<uint32_t>(part);
  }
  const Page* FindPage(int32_t paper, int32_t part) const;
  void Append(TAnnexPtr annex);
  void AppendTo(Page& page, TAnnexPtr annex);
  // After annexes changed page or left the list.
  void Reindex();

  TAdverService& service_;
  std::vector<TAnnexPtr> annexes_;
  std::unordered_map<uint64_t, Page> pages_;
  std::vector<const TAdverisment*> removing_;  // removals under way (DelAdver may pump)
};
