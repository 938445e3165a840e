// The four paper reply handlers on arbitrary frames, merging into one paper list that lives
// across inputs (with its download queue), the way replies arrive one after the other.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "keelson/PaperHandler.h"
#include "keelson/PaperList.h"
#include "keelson/URLQuene.h"

namespace {

struct Model {
  Model() {
    queue.SetPaperList(&list);
    list.SetFolder("/nonexistent/");
  }
  CURLQuene queue;
  CPaperList list{&queue};
  CPaperHandler handler{list};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Model* model = new Model();
  if (size < 1) return 0;
  static const uint16_t codes[] = {1303, 1305, 1307, 1311};
  const uint16_t code = codes[data[0] % 4];
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (bytes.size() < CCommFrame::kHeaderSize) return 0;
  bytes[0] = static_cast<uint8_t>(code);
  bytes[1] = static_cast<uint8_t>(code >> 8);
  // The length field as received must agree with the bytes, as the layer checks before delivery.
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  bytes[6] = static_cast<uint8_t>(n >> 24);
  bytes[7] = static_cast<uint8_t>(n >> 16);
  bytes[8] = static_cast<uint8_t>(n >> 8);
  bytes[9] = static_cast<uint8_t>(n);
  std::unique_ptr<CCommFrame> frame(CCommFrame::FromBytes(bytes.data(), bytes.size()));
  if (!frame) return 0;
  int historyId = -1;
  model->handler.HandleRsp(nullptr, frame.get(), reinterpret_cast<unsigned long>(&historyId));
  // Keep the model from growing without bound across a long run.
  if (model->list.GetPaperCount() > 20000) model->list.Clear();
  while (model->queue.Count() > 10000) model->queue.ClearDown(), model->queue.PopMsg();
  return 0;
}
