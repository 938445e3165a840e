#pragma once
// The block protocol on port 16000: a start frame (3001) announces the path, the file size and
// the block size and is answered with a session id; each block (3003) carries the session, its
// index and up to 4096 bytes of the file, and is answered too. Answers are frames whose header
// gives their length; they are read whole by that length, so that no byte of a longer answer is
// left to be misread as the next one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "IMCommon/CommFrame.h"

namespace hoistway {

inline constexpr uint16_t kCmdUploadStart = 3001;
inline constexpr uint16_t kCmdUploadBlock = 3003;
inline constexpr uint16_t kAttrStatus = 100;
inline constexpr uint16_t kAttrPath = 1601;
inline constexpr uint16_t kAttrFileSize = 1602;
inline constexpr uint16_t kAttrBlockIndex = 1603;
inline constexpr uint16_t kAttrBlockSize = 1604;
inline constexpr uint16_t kAttrSession = 1605;
inline constexpr uint16_t kAttrBlockData = 1606;

inline constexpr uint32_t kBlockSize = 4096;
inline constexpr uint32_t kStartAnswerSize = 30;
inline constexpr uint32_t kMinAnswerSize = 20;
inline constexpr uint32_t kMaxAnswerSize = 64 * 1024;

std::unique_ptr<CCommFrame> BuildStartFrame(std::string_view path, uint32_t fileSize);
std::unique_ptr<CCommFrame> BuildBlockFrame(uint32_t session, uint32_t index, const void* data,
                                            uint32_t length);

// The total length an answer header (its first 10 bytes) announces, or 0 when it lies outside
// 20 bytes to 64 KiB.
uint32_t AnswerLength(const unsigned char* header, size_t size);

// A start answer accepts the upload when it carries status 0 and a session id.
bool ParseStartAnswer(const unsigned char* answer, size_t size, uint32_t& session);

// A block answer counts unless it carries a non-zero status.
bool BlockAnswerAccepts(const unsigned char* answer, size_t size);

}  // namespace hoistway
