#pragma once
// The reader's side of a publish: the advertising library's passport and part-URL calls, the
// uploader, the local-document annexes of the page canvas, the reader's log and its boxes.
#include <functional>
#include <string>

#include "nuvel/publishing/publish_host.h"
#include "platform/module.h"

class QWidget;
class TAnnexManager;

namespace publishing {
class TUploader;
}

// The advertising library's publishing calls, bound by name.
struct TPublishAdverFunctions {
  int (*GetUploadPassport_Sync)(int company, int paper, const char* name, const char* password,
                                int* out) = nullptr;
  void (*BeginWritePartURL)() = nullptr;
  void (*AddPartURLToBuf)(int part, const char* url, const char* text) = nullptr;
  int (*SubmitWriteURL)(int passport, int paper, const char* s1, const char* s2, const char* s3,
                        const char* s4) = nullptr;
};

class TReaderPublishHost : public publishing::TPublishHost {
 public:
  TReaderPublishHost() = default;
  ~TReaderPublishHost() override;
  TReaderPublishHost(const TReaderPublishHost&) = delete;
  TReaderPublishHost& operator=(const TReaderPublishHost&) = delete;

  // "Handbill.dll" of the program folder; false when it is not there (the calls then fail).
  bool LoadAdverLibrary(const std::string& name = "Handbill.dll");
  void BindAdverFunctions(const TPublishAdverFunctions& functions) { adver_ = functions; }
  void SetUploader(publishing::TUploader* uploader) { uploader_ = uploader; }
  // The annexes of the page canvas; null while there is no page view.
  std::function<TAnnexManager*()> Annexes;
  std::function<void(const std::string&)> Log;
  // The owner of the message boxes, and their caption where the box names none.
  QWidget* BoxOwner = nullptr;
  std::string BoxCaption;

  int GetUploadPassport(int32_t company, int32_t paper, const std::string& nameGbk,
                        const std::string& passwordGbk, int32_t& passport) override;
  void BeginWritePartURL() override;
  void AddPartURLToBuf(int32_t part, const std::string& urlGbk, const std::string& titleGbk) override;
  int SubmitWriteURL(int32_t passport, int32_t paper, const std::string* descriptionGbk,
                     const std::string& paperUrlGbk, const std::string& dateGbk) override;
  int AddUploadTask(const std::string& localGbk, const std::string& urlGbk, const std::string& userGbk,
                    const std::string& passwordGbk) override;
  int CancelTask(int id) override;
  int DeleteTask(int id) override;
  publishing::AnnexSave SaveAnnexes(std::string& stream) override;
  bool LoadAnnexes(const uint8_t* data, std::size_t length) override;
  void ForEachLocalAnnex(const std::function<void(publishing::TPublishAnnex&)>& visit) override;
  bool HasNewLocalAnnexes() override;
  void SubmitNewAnnexes(int32_t paper) override;
  void MovePageAnnexes(const std::map<int32_t, int32_t>& newPartOf) override;
  void WriteLog(const std::string& line) override;

 protected:
  void ShowBox(const std::string& text, publishing::MessageIcon icon, const std::string& caption) override;

 private:
  bool Bound(const void* entry, const char* name);
  TAnnexManager* Manager() { return Annexes ? Annexes() : nullptr; }

  TPublishAdverFunctions adver_;
  plat::HMODULE module_ = nullptr;
  publishing::TUploader* uploader_ = nullptr;
};
