#pragma once
// An advertising client that refuses everything, for the annex fuzz targets.
#include "nuvel/reader/annexes/annex_record.h"

class RefusingAdverService : public TAdverService {
 public:
  void QueryAdvers(int, int) override {}
  int UpdateAdver(const uint8_t*, size_t) override { return 0; }
  int DelAdver(int) override { return 0; }
};
