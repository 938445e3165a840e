// Fragment joining over arbitrary fragment frames: an adapter fed a run of fragments (and ageing
// steps) never reads or writes outside its buffers, never holds more than its limits and only
// hands on frames made of whole runs of fragments.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommConst.h"
#include "lanyard/ProtoAdapter.h"

namespace {

class Adapter : public CProtoAdapter {
 public:
  int handle_output(const char*, int len, bool) override { return len; }
};

void Check(const Adapter& a, uint32_t joined) {
  if (a.HeldBytes() > CProtoAdapter::kMaxHeldBytes) __builtin_trap();
  if (a.HeldFragments() > CProtoAdapter::kMaxHeldFragments) __builtin_trap();
  if (joined == 0) return;
  if (joined > CProtoAdapter::kMaxJoinedFrame || joined > a.JoinedCapacity()) __builtin_trap();
  // A joined frame starts with a whole header that does not claim more than was joined.
  if (joined < CCommFrame::kHeaderSize || CCommFrame::HeaderLength(a.JoinedFrame()) > joined)
    __builtin_trap();
  volatile unsigned char last = a.JoinedFrame()[joined - 1];
  (void)last;
}

}  // namespace

// Input: a run of records. Record: op byte; op & 3 == 0: an ageing step; 1: a fragment built from
// (group byte, index byte, 2-byte length, bytes); 2: raw frame bytes (2-byte length, bytes) taken as
// a received fragment frame; 3: a fragment whose bytes are repeated to a large size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Adapter a;
  size_t pos = 0;
  while (pos < size) {
    const uint8_t op = data[pos++];
    uint32_t joined = 0;
    switch (op & 3) {
      case 0:
        a.AgeFragments((op & 4) != 0);
        break;
      case 1:
      case 3: {
        if (size - pos < 4) return 0;
        const uint32_t group = data[pos];
        const uint32_t index = data[pos + 1];
        size_t n = (size_t{data[pos + 2]} << 8) | data[pos + 3];
        pos += 4;
        n = std::min(n, size - pos);
        std::vector<unsigned char> bytes(data + pos, data + pos + n);
        pos += n;
        if ((op & 3) == 3 && !bytes.empty()) {
          const size_t want = static_cast<size_t>(op >> 2) * 8192;
          while (bytes.size() < want)
            bytes.insert(bytes.end(), bytes.begin(),
                         bytes.begin() + std::min(bytes.size(), want - bytes.size()));
        }
        CCommFrame f(COMM_CONST::UDP_FRAGMENT, index);
        f.AddU32Attribute(COMM_CONST::FRAGMENT_GROUP, group);
        f.AddAttribute(COMM_CONST::FRAGMENT_BYTES, bytes.data(), static_cast<uint32_t>(bytes.size()));
        joined = a.JoinFragment(f);
        break;
      }
      case 2: {
        if (size - pos < 2) return 0;
        size_t n = (size_t{data[pos]} << 8) | data[pos + 1];
        pos += 2;
        n = std::min(n, size - pos);
        std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(data + pos, n));
        pos += n;
        if (f) joined = a.JoinFragment(*f);
        break;
      }
    }
    Check(a, joined);
  }
  return 0;
}
