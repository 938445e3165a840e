// Merging a paper-list reply of 10,240 papers with their basic-info records, then asking each
// paper's name by position as the reader's paper list does, against the frame codec walking the
// same attributes alone, in the same run. Then 50,000 parts spread over the papers, and the
// memory that takes.
// Last line: the ratio of the merge and the name lookups to the walk (goal: at most 4).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "keelson/PaperHandler.h"
#include "keelson/PaperList.h"
#include "keelson/URLQuene.h"
#include "testing/process_memory.h"

using namespace keelson;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPapers = 10240;
constexpr int kParts = 50000;
constexpr int kRounds = 7;

std::unique_ptr<CCommFrame> PaperListReply() {
  std::vector<PaperIdGroup> groups(3);
  std::vector<CPaper> papers(kPapers);
  for (int i = 0; i < kPapers; ++i) {
    CPaper& p = papers[i];
    p.id = 1000 + i;
    p.type = static_cast<uint8_t>(1 + i % 3);
    p.order = static_cast<uint32_t>(i);
    p.issueDate = 39512.0;
    p.texts[0] = "Paper " + std::to_string(i);
    p.texts[1] = "Second name";
    p.headPartCount = 5;
    groups[i % 3].type = p.type;
    groups[i % 3].ids.push_back(p.id);
  }
  auto frame = std::make_unique<CCommFrame>(1303, 1);
  frame->AddU32Attribute(100, 0);
  std::string ids;
  EncodeIdList(groups, ids);
  frame->AddAttribute(1100, ids.data(), static_cast<uint32_t>(ids.size()));
  for (const auto& p : papers) {
    std::string basic;
    p.EncodeBasic(basic);
    frame->AddAttribute(1108, basic.data(), static_cast<uint32_t>(basic.size()));
  }
  return frame;
}

// The peer: the same attributes read in place, each value touched.
double Walk(const CCommFrame& frame, unsigned& sink) {
  const auto start = Clock::now();
  const unsigned char* value = nullptr;
  uint32_t length = 0;
  frame.GetAttributeByType(1100, value, length);
  sink += value[0];
  CCommFrame::Cursor cursor;
  while (frame.NextAttributeByType(1108, cursor, value, length)) sink += value[length - 1];
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double MergeAndName(const CCommFrame& frame, unsigned& sink, std::unique_ptr<CPaperList>& keep,
                    std::unique_ptr<CURLQuene>& keepQueue) {
  auto queue = std::make_unique<CURLQuene>();
  auto list = std::make_unique<CPaperList>(queue.get());
  queue->SetPaperList(list.get());
  CPaperHandler handler(*list);
  const auto start = Clock::now();
  if (handler.HandleRsp(nullptr, &frame, 0) != 1) std::abort();
  char name[256], date[256];
  for (int i = 0; i < kPapers; ++i) {
    int id = 0, type = 0;
    if (list->NameOf(list->GetPaperIDByIndex(i), &id, name, date, &type) != 1) std::abort();
    sink += static_cast<unsigned>(name[0] + type);
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  keep = std::move(list);
  keepQueue = std::move(queue);
  return us;
}

}  // namespace

int main() {
  const long before = morvex::test::ResidentKiB();
  const auto frame = PaperListReply();
  unsigned sink = 0;
  std::vector<double> walk, ours;
  std::unique_ptr<CPaperList> list;
  std::unique_ptr<CURLQuene> queue;
  for (int r = 0; r < kRounds; ++r) {
    walk.push_back(Walk(*frame, sink));
    ours.push_back(MergeAndName(*frame, sink, list, queue));
  }
  std::sort(walk.begin(), walk.end());
  std::sort(ours.begin(), ours.end());
  const double walkUs = walk[kRounds / 2], oursUs = ours[kRounds / 2];

  // 50,000 parts over the papers, with URLs as the server completes them.
  list->Lock();
  for (int i = 0; i < kParts; ++i) {
    auto paper = list->FindCurrent(1000 + i % kPapers);
    paper->AddPart(i / kPapers + 1, kPartListed,
                   "http://127.0.0.1/papers/" + std::to_string(paper->id) + "/p" + std::to_string(i) + ".pdf",
                   "", "");
  }
  list->Unlock();
  const long after = morvex::test::ResidentKiB();

  std::printf("frame walk of %d basic-info records: %.0f us (median of %d)\n", kPapers, walkUs, kRounds);
  std::printf("merge and %d name lookups: %.0f us\n", kPapers, oursUs);
  std::printf("memory: %d papers with %d parts, %.1f MiB resident (%.1f MiB before the model)\n", kPapers,
              kParts, after / 1024.0, before / 1024.0);
  std::printf("(sink %u)\n", sink);
  std::printf("paper list merge and names vs frame walk: %.2f\n", oursUs / walkUs);
  return 0;
}
