/*
 * Loads the renderer library and binds its functions by name, publishing the module and its table
 * together only once the seven required functions are found.
 */
#include "nuvel/reader/pdf_renderer.h"

bool TPdfRenderer::Load(const std::string& name) {
  // The former library goes first, so a failed load leaves nothing loaded rather than the old one.
  Unload();
  plat::HMODULE m = plat::LoadLibrary(name);
  if (!m) return false;
  TPdfRendererFunctions f;
  auto get = [m](const char* n) { return plat::GetProcAddress(m, n); };
  f.FPDF_LoadDocument = get("FPDF_LoadDocument");
  f.FPDF_LoadPage = get("FPDF_LoadPage");
  f.FPDF_RenderPage = get("FPDF_RenderPage");
  f.FPDF_ClosePage = get("FPDF_ClosePage");
  f.FPDF_CloseDocument = get("FPDF_CloseDocument");
  f.FPDF_GetPageWidth = get("FPDF_GetPageWidth");
  f.FPDF_GetPageHeight = get("FPDF_GetPageHeight");
  f.FPDF_SetTextContrast = get("FPDF_SetTextContrast");
  f.FPDFSCH_FindFirst = get("FPDFSCH_FindFirst");
  f.FPDFSCH_FindNext = get("FPDFSCH_FindNext");
  f.FPDFSCH_FindClose = get("FPDFSCH_FindClose");
  f.FPDFSCH_GetString = get("FPDFSCH_GetString");
  f.FPDF_SelectText = get("FPDF_SelectText");
  f.FPDF_CopyText = get("FPDF_CopyText");
  f.FPDF_PageToDevice = get("FPDF_PageToDevice");
  for (void* used : {f.FPDF_LoadDocument, f.FPDF_LoadPage, f.FPDF_RenderPage, f.FPDF_ClosePage,
                     f.FPDF_CloseDocument, f.FPDF_GetPageWidth, f.FPDF_GetPageHeight}) {
    if (!used) {
      plat::FreeLibrary(m);
      return false;
    }
  }
  // Set only after the check, so Loaded() being true means that the seven required pointers are
  // not null.
  module_ = m;
  fn_ = f;
  return true;
}

void TPdfRenderer::Unload() {
  if (module_) plat::FreeLibrary(module_);
  // Clearing the handle keeps a second Unload, such as the destructor's, from freeing the module
  // twice.
  module_ = nullptr;
  fn_ = TPdfRendererFunctions{};
}
