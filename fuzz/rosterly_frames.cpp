// The node client over arbitrary frames: as unsolicited input (handle_input), and as the reply to
// a request of its own (HandleRsp) whose code the input picks. One leading byte chooses the road;
// the frame's bytes follow.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "IMCommon/CommFrame.h"
#include "IMCommon/des.h"
#include "lanyard/CommLayProxy.h"
#include "rosterly/Rosterly.h"

namespace {

constexpr uint16_t kReplies[] = {303, 305, 309, 354, 356, 358, 360, 362, 364, 367, 369, 371, 307, 999};

CNodeClient& Client() {
  static CNodeClient* client = [] {
    auto* c = new CNodeClient();
    c->Init(CCommLayProxy::instance());
    return c;
  }();
  return *client;
}

// The request as the client sends it; the login request carries its encrypted record.
std::unique_ptr<CCommFrame> RequestFor(uint16_t replyCode) {
  auto request = std::make_unique<CCommFrame>(static_cast<uint16_t>(replyCode - 1), 7);
  if (replyCode == 305) {
    user_base_info login;
    rosterly::CopyGbkText(login.e164Name, sizeof login.e164Name, "alice");
    const unsigned char* record = nullptr;
    uint32_t length = 0;
    login.Encode(record, length);
    uint8_t cipher[64] = {};
    const int n = CDesCipher::Encrypt(record, static_cast<int>(length), cipher, sizeof cipher);
    if (n > 0) request->AddAttribute(200, cipher, static_cast<uint32_t>(n));
  }
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CNodeClient& client = Client();
  const uint8_t road = data[0];
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const uint32_t length = static_cast<uint32_t>(size - 1);
  if (road & 0x80) {
    client.handle_input(bytes, length, nullptr);
  } else {
    std::unique_ptr<CCommFrame> reply(CCommFrame::FromBytes(bytes, length));
    if (!reply) return 0;
    std::unique_ptr<CCommFrame> request = RequestFor(kReplies[road % (sizeof kReplies / sizeof kReplies[0])]);
    // Where the waiting caller keeps what the handlers write: an int, or 32 characters.
    alignas(int) char waiter[32] = {};
    client.HandleRsp(request.get(), reply.get(), reinterpret_cast<unsigned long>(waiter));
    if (waiter[31] != '\0') __builtin_trap();
  }
  // The lists stay bounded over a long run.
  if (client.friends().size() > 1000) client.ClearFriends();
  return 0;
}
