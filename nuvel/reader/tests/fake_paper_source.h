/*
 * Serves catalogue queries from containers that a test fills directly. The papers vector decides
 * count, order and index, while properties, part counts, titles and history sit in maps of their
 * own keyed by id. An id can therefore have map entries without being listed, and a listed one
 * without entries gets zero or false. Only history and detail requests are written to calls.
 */
#pragma once
// A paper catalogue of the test's: entries in list order, properties, parts and past issues,
// and the calls made to it.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nuvel/reader/paper_source.h"

struct FakePaperSource : TPaperSource {
  std::vector<TPaperEntry> papers;
  std::map<std::pair<int, int>, std::string> properties;  // (id, property)
  std::map<int, int> partCounts;
  std::map<int, int> headPartCounts;
  std::map<std::pair<int, int>, std::string> partTitles;    // (id, part): part property 1
  std::map<std::pair<int, int>, std::vector<int>> history;  // (id, year)
  // Zero or more replaces the counted value for every type, so the count can be made to disagree
  // with the list; -1 counts the papers.
  int countByTypeOverride = -1;
  // PaperCount keeps its value meanwhile, so a caller sees entries it cannot read.
  bool unreadable = false;  // PaperAt fails
  std::vector<std::string> calls;

  // n papers of type 1 (ids 1000 + i) and m magazines (ids 2000 + i).
  static FakePaperSource Catalogue(int n, int m) {
    // Papers come first, then magazines: Catalogue(2, 1) lists 1000, 1001 and 2000 at indexes 0 to
    // 2.
    FakePaperSource s;
    for (int i = 0; i < n; ++i) s.papers.push_back({1000 + i, 1, "2026-12-13", "日报" + std::to_string(i)});
    for (int i = 0; i < m; ++i) s.papers.push_back({2000 + i, 2, "2026-12", "期刊" + std::to_string(i)});
    return s;
  }

  int PaperCount() override { return static_cast<int>(papers.size()); }
  int PaperCountByType(int type) override {
    if (countByTypeOverride >= 0) return countByTypeOverride;
    int n = 0;
    for (auto& p : papers) n += p.type == type;
    return n;
  }
  bool PaperAt(int index, TPaperEntry* e) override {
    if (unreadable || index < 0 || index >= PaperCount()) return false;
    *e = papers[index];
    return true;
  }
  int PaperIndex(int id) override {
    for (size_t i = 0; i < papers.size(); ++i)
      if (papers[i].id == id) return static_cast<int>(i);
    return -1;
  }
  // On a missing entry the caller's text stays untouched, so only the result tells whether it was
  // filled.
  bool PaperProperty(int id, int property, std::string* text) override {
    auto it = properties.find({id, property});
    if (it == properties.end()) return false;
    *text = it->second;
    return true;
  }
  int PartCount(int id) override {
    auto it = partCounts.find(id);
    return it == partCounts.end() ? 0 : it->second;
  }
  int HeadPartCount(int id) override {
    auto it = headPartCounts.find(id);
    return it == headPartCounts.end() ? 0 : it->second;
  }
  bool PartProperty(int id, int part, int property, std::string* text) override {
    auto it = partTitles.find({id, part});
    if (property != 1 || it == partTitles.end()) return false;
    *text = it->second;
    return true;
  }
  bool HistoryPaperList(int id, int year, std::vector<int>* ids) override {
    calls.push_back("history " + std::to_string(id) + " " + std::to_string(year));
    auto it = history.find({id, year});
    // Cleared before the result is known, so a failed request leaves no ids from an earlier one. A
    // stored empty list still returns true, unlike a year without an entry.
    ids->clear();
    if (it == history.end()) return false;
    *ids = it->second;
    return true;
  }
  bool RequestPaperDetail(int id) override {
    calls.push_back("detail " + std::to_string(id));
    return true;
  }
};
