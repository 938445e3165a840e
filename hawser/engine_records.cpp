/*
 * Fills in the engine's response records field by field, as little-endian words and NUL-padded
 * texts, in a buffer the caller supplies and sizes.
 */
#include "hawser/engine_records.h"

namespace hawser {

void WriteTaskAdded(uint8_t* out, uint32_t taskNumber) {
  PutLE32(out + 0, 16);
  PutLE32(out + 4, RespTaskAdded);
  PutLE32(out + 8, 0);
  PutLE32(out + 12, taskNumber);
}

// The path slot runs from 12 to 271 and the task number follows at 272, so all 280 bytes get
// written. Longer paths are cut to 259 bytes.
void WriteTaskRemoved(uint8_t* out, std::string_view path, uint32_t taskNumber) {
  PutLE32(out + 0, removed::kSize);
  PutLE32(out + 4, RespTaskRemoved);
  PutLE32(out + 8, 0);
  PutText(out + removed::kPath, 260, path);
  PutLE32(out + removed::kTaskNumber, taskNumber);
  PutLE32(out + removed::kOne, 1);
}

void WriteNotice(uint8_t* out, uint32_t taskNumber, uint32_t icon, std::string_view caption,
                 std::string_view text) {
  PutLE32(out + 0, notice::kSize);
  PutLE32(out + 4, RespNotice);
  PutLE32(out + 8, 0);
  PutLE32(out + notice::kTaskNumber, taskNumber);
  PutLE32(out + notice::kIcon, icon);
  PutText(out + notice::kCaption, notice::kCaptionSize, caption);
  PutText(out + notice::kText, notice::kTextSize, text);
}

}  // namespace hawser
