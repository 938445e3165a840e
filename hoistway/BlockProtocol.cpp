/*
 * Builds the frames that upload a file in blocks and reads the answers to them. The start frame
 * names the file and its size; ParseStartAnswer takes from the answer the session that
 * BuildBlockFrame then puts into each block. AnswerLength reads an answer's length from its
 * header, and the parsers require it to equal the size they were given.
 */
#include "hoistway/BlockProtocol.h"

#include "scrivener/TraceManager.h"

namespace hoistway {

namespace {

uint32_t ReadBE32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The answer as a frame, when its header's length matches what was read.
std::unique_ptr<CCommFrame> AnswerFrame(const unsigned char* answer, size_t size) {
  if (AnswerLength(answer, size) != size) return nullptr;
  return std::unique_ptr<CCommFrame>(CCommFrame::FromBytes(answer, size));
}

}  // namespace

std::unique_ptr<CCommFrame> BuildStartFrame(std::string_view path, uint32_t fileSize) {
  auto frame = std::make_unique<CCommFrame>(kCmdUploadStart, static_cast<uint32_t>(GetSerialNumber()));
  if (!frame->AddAttribute(kAttrPath, path.data(), static_cast<uint32_t>(path.size())) ||
      !frame->AddU32Attribute(kAttrFileSize, fileSize) || !frame->AddU32Attribute(kAttrBlockSize, kBlockSize))
    return nullptr;
  return frame;
}

std::unique_ptr<CCommFrame> BuildBlockFrame(uint32_t session, uint32_t index, const void* data,
                                            uint32_t length) {
  auto frame = std::make_unique<CCommFrame>(kCmdUploadBlock, static_cast<uint32_t>(GetSerialNumber()));
  // Room for three attribute headers, two 4-byte values (8) and the data, reserved at once.
  if (!frame->Reserve(CCommFrame::kHeaderSize + 3 * CCommFrame::kAttrHeaderSize + 8 + length) ||
      !frame->AddU32Attribute(kAttrSession, session) || !frame->AddU32Attribute(kAttrBlockIndex, index) ||
      !frame->AddAttribute(kAttrBlockData, data, length))
    return nullptr;
  return frame;
}

// Returns 0 both for a header not yet whole and for a length out of range.
uint32_t AnswerLength(const unsigned char* header, size_t size) {
  if (size < CCommFrame::kHeaderSize) return 0;
  const uint32_t length = ReadBE32(header + 6);
  return length >= kMinAnswerSize && length <= kMaxAnswerSize ? length : 0;
}

bool ParseStartAnswer(const unsigned char* answer, size_t size, uint32_t& session) {
  auto frame = AnswerFrame(answer, size);
  uint32_t status = 1;
  return frame && frame->GetU32Attribute(kAttrStatus, status) && status == 0 &&
         frame->GetU32Attribute(kAttrSession, session);
}

// Unlike a start answer, which must carry status 0 and a session, a block answer without a status
// is accepted.
bool BlockAnswerAccepts(const unsigned char* answer, size_t size) {
  auto frame = AnswerFrame(answer, size);
  if (!frame) return false;
  uint32_t status = 0;
  return !frame->GetU32Attribute(kAttrStatus, status) || status == 0;
}

}  // namespace hoistway
