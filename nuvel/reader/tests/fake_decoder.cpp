// A PDF renderer stand-in that exports the renderer's names and renders nothing.
struct DecoderDC;  // typed as the renderer has it: a sanitized call through a pointer compares types
extern "C" {
__attribute__((visibility("default"))) int FPDF_LoadDocument(const char*, const char*) { return 1; }
__attribute__((visibility("default"))) int FPDF_LoadPage(int, int) { return 1; }
#ifndef LACK_RENDER_PAGE
__attribute__((visibility("default"))) void FPDF_RenderPage(DecoderDC*, int, int, int, int, int, int, int) {}
#endif
__attribute__((visibility("default"))) void FPDF_ClosePage(int) {}
__attribute__((visibility("default"))) void FPDF_CloseDocument(int) {}
__attribute__((visibility("default"))) double FPDF_GetPageWidth(int) { return 595; }
__attribute__((visibility("default"))) double FPDF_GetPageHeight(int) { return 842; }
}
