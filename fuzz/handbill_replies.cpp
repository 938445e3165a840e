// The annex list (1202) and movie type (1214) handlers on arbitrary frames.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "handbill/AdverClient.h"
#include "handbill/AdverRecords.h"

// Tries the input first as a bare movie type record, then as a whole frame that one new client
// passes to both handlers; each may answer only 1 or -1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto type = handbill::DecodeMovieType(data, size)) {
    if (type->id.size() > handbill::kMaxMovieTypeId || type->name.size() > handbill::kMaxMovieTypeName)
      std::abort();
  }
  std::unique_ptr<CCommFrame> reply(CCommFrame::FromBytes(data, size));
  if (!reply) return 0;
  CHandbill client;
  const RSPTYPE a = client.OnQueryAdversRsp(*reply);
  const RSPTYPE b = client.OnMovieTypeRsp(*reply);
  if ((a != 1 && a != -1) || (b != 1 && b != -1)) std::abort();
  char id[256], name[256];
  // Copies out what the frame left, from index 0 until a call stops returning 1.
  for (int i = 0; client.QueryMovieType(i, id, name) == 1; ++i) {
  }
  return 0;
}
