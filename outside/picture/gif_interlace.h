#pragma once
// GIF interlacing: a frame's rows arrive in four passes (every 8th from 0, every 8th from 4,
// every 4th from 2, every 2nd from 1).

// Row of a frame of `height` rows that the n-th line of the stream fills; -1 past the end.
inline int GifInterlacedRow(int n, int height) {
  static const int kStart[4] = {0, 4, 2, 1};
  static const int kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    int rows = kStart[pass] < height ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
    if (n < rows) return kStart[pass] + n * kStep[pass];
    n -= rows;
  }
  return -1;
}
