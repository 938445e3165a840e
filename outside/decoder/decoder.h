#pragma once
// The PDF renderer's interface as the reader binds it by name. Handles are opaque 32-bit
// values (0 = none); pages render into a neutral device context.
#include <cstdint>

#if defined(DECODER_API_BUILD)
#define DECODER_API extern "C" __attribute__((visibility("default")))
#else
#define DECODER_API extern "C"
#endif

struct DecoderRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;  // exclusive
  int32_t bottom = 0;
};

// 32-bit pixels in memory order B, G, R, A (a QImage of Format_RGB32/ARGB32 on this machine).
// Drawing reaches only the pixels inside one of the clip rectangles; with none, all of them.
struct DecoderDC {
  uint8_t* pixels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;  // bytes per row
  const DecoderRect* clips = nullptr;
  int32_t clipCount = 0;
};

DECODER_API int32_t FPDF_LoadDocument(const char* path, const char* password);
DECODER_API int32_t FPDF_LoadPage(int32_t document, int32_t index);
DECODER_API double FPDF_GetPageWidth(int32_t page);
DECODER_API double FPDF_GetPageHeight(int32_t page);
DECODER_API void FPDF_RenderPage(DecoderDC* dc, int32_t page, int32_t startX, int32_t startY, int32_t sizeX,
                                 int32_t sizeY, int32_t rotate, int32_t flags);
DECODER_API void FPDF_ClosePage(int32_t page);
DECODER_API void FPDF_CloseDocument(int32_t document);
