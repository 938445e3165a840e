#pragma once
// The outside PDF renderer "decoder.dll", bound by name. The page view calls seven of its
// functions; a library lacking any of them counts as missing. The others are looked up
// and never called.
#include <string>

#include "platform/module.h"

struct TPdfRendererFunctions {
  void* FPDF_LoadDocument = nullptr;
  void* FPDF_LoadPage = nullptr;
  void* FPDF_RenderPage = nullptr;
  void* FPDF_ClosePage = nullptr;
  void* FPDF_CloseDocument = nullptr;
  void* FPDF_GetPageWidth = nullptr;
  void* FPDF_GetPageHeight = nullptr;
  // Looked up only.
  void* FPDF_SetTextContrast = nullptr;
  void* FPDFSCH_FindFirst = nullptr;
  void* FPDFSCH_FindNext = nullptr;
  void* FPDFSCH_FindClose = nullptr;
  void* FPDFSCH_GetString = nullptr;
  void* FPDF_SelectText = nullptr;
  void* FPDF_CopyText = nullptr;
  void* FPDF_PageToDevice = nullptr;
};

class TPdfRenderer {
 public:
  ~TPdfRenderer() { Unload(); }
  // False when the library is missing or lacks one of the seven functions called.
  bool Load(const std::string& name = "decoder.dll");
  void Unload();
  bool Loaded() const { return module_ != nullptr; }
  const TPdfRendererFunctions& Functions() const { return fn_; }

 private:
  plat::HMODULE module_ = nullptr;
  TPdfRendererFunctions fn_;
};
