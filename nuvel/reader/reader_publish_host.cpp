/*
 * Carries out a publish's requests by passing them to three helpers that may each be absent: a
 * library bound by name, an uploader and the annex manager. Each call checks its helper first and
 * otherwise returns a fixed answer or does nothing, so a publish can run with some of them
 * missing. The manager is asked for anew on each call, because the page view may come and go.
 * Annexes reach the publish as views whose changed upload fields are copied back.
 */
#include "nuvel/reader/reader_publish_host.h"

#include <QString>
#include <type_traits>

#include "nuvel/publishing/uploader.h"
#include "nuvel/reader/annexes/annex_manager.h"
#include "nuvel/widgets/modal.h"
#include "platform/codepage.h"

namespace {

// The annexes a publish uploads: drawn on the local document, not yet submitted, and naming a
// file of this machine rather than an address.
bool IsLocalFileAnnex(const TAdverisment& a) {
  return a.paperId == kLocalDocumentPaper && a.FIsNew != 0 && a.FIsRemote == 0;
}

}  // namespace

// Frees just a library this object loaded itself; functions handed in through BindAdverFunctions
// leave the handle null.
TReaderPublishHost::~TReaderPublishHost() {
  if (module_) plat::FreeLibrary(module_);
}

// May be called again: the earlier library is freed and its entry points are cleared before the
// new load, so a failed load leaves no pointer into freed code. True means only that the library
// was loaded. A symbol it lacks leaves its slot null, which comes to light when that call is made.
bool TReaderPublishHost::LoadAdverLibrary(const std::string& name) {
  if (module_) plat::FreeLibrary(module_);
  adver_ = TPublishAdverFunctions{};
  module_ = plat::LoadLibrary(name);
  if (!module_) return false;
  auto bind = [&](auto& slot, const char* symbol) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(plat::GetProcAddress(module_, symbol));
  };
  bind(adver_.GetUploadPassport_Sync, "GetUploadPassport_Sync");
  bind(adver_.BeginWritePartURL, "BeginWritePartURL");
  bind(adver_.AddPartURLToBuf, "AddPartURLToBuf");
  bind(adver_.SubmitWriteURL, "SubmitWriteURL");
  return true;
}

// Guards each library call and logs the missing name every time, not just once.
bool TReaderPublishHost::Bound(const void* entry, const char* name) {
  if (entry) return true;
  WriteLog(std::string("advertising library lacks ") + name);
  return false;
}

// Returns -1 without touching the passport when the entry is missing. Otherwise the passport is
// overwritten whatever the result, with 0 if the library wrote nothing, so the caller has to look
// at the result first.
int TReaderPublishHost::GetUploadPassport(int32_t company, int32_t paper, const std::string& nameGbk,
                                          const std::string& passwordGbk, int32_t& passport) {
  if (!Bound(reinterpret_cast<const void*>(adver_.GetUploadPassport_Sync), "GetUploadPassport_Sync"))
    return -1;
  int out = 0;
  const int r = adver_.GetUploadPassport_Sync(company, paper, nameGbk.c_str(), passwordGbk.c_str(), &out);
  passport = out;
  return r;
}

void TReaderPublishHost::BeginWritePartURL() {
  if (Bound(reinterpret_cast<const void*>(adver_.BeginWritePartURL), "BeginWritePartURL"))
    adver_.BeginWritePartURL();
}

void TReaderPublishHost::AddPartURLToBuf(int32_t part, const std::string& urlGbk,
                                         const std::string& titleGbk) {
  if (Bound(reinterpret_cast<const void*>(adver_.AddPartURLToBuf), "AddPartURLToBuf"))
    adver_.AddPartURLToBuf(part, urlGbk.c_str(), titleGbk.c_str());
}

// A null description reaches the library as a null pointer, which keeps it distinct from an empty
// text.
int TReaderPublishHost::SubmitWriteURL(int32_t passport, int32_t paper, const std::string* descriptionGbk,
                                       const std::string& paperUrlGbk, const std::string& dateGbk) {
  if (!Bound(reinterpret_cast<const void*>(adver_.SubmitWriteURL), "SubmitWriteURL")) return -1;
  // The library's third text is unused by a publish; the date travels as its fourth.
  return adver_.SubmitWriteURL(passport, paper, descriptionGbk ? descriptionGbk->c_str() : nullptr,
                               paperUrlGbk.c_str(), "", dateGbk.c_str());
}

// Without an uploader the task number is 0 and the file is only named in the log.
int TReaderPublishHost::AddUploadTask(const std::string& localGbk, const std::string& urlGbk,
                                      const std::string& userGbk, const std::string& passwordGbk) {
  if (!uploader_) {
    WriteLog("no uploader: " + localGbk + " not queued");
    return 0;
  }
  return uploader_->AddUploadTask(localGbk, urlGbk, userGbk, passwordGbk);
}

int TReaderPublishHost::CancelTask(int id) { return uploader_ && uploader_->CancelTask(id) ? 1 : 0; }

int TReaderPublishHost::DeleteTask(int id) { return uploader_ && uploader_->DeleteTask(id) ? 1 : 0; }

// Keeps a missing page view apart from a manager that failed to write, so the caller can treat the
// two differently.
publishing::AnnexSave TReaderPublishHost::SaveAnnexes(std::string& stream) {
  TAnnexManager* m = Manager();
  if (!m) return publishing::AnnexSave::NoManager;
  return m->SaveToStream(stream) ? publishing::AnnexSave::Saved : publishing::AnnexSave::Failed;
}

bool TReaderPublishHost::LoadAnnexes(const uint8_t* data, std::size_t length) {
  TAnnexManager* m = Manager();
  if (!m) {
    // Without a page view nothing can show them; the file keeps them.
    WriteLog("no page view: the publish's annexes are not loaded");
    // Counts as success, so that opening a publish does not fail just because no page view exists.
    return true;
  }
  return m->LoadFromBuffer(data, length);
}

// Hands each matching annex to the visitor as a temporary view. Only the upload state, remote
// address and task number are written back afterwards; a change to the view's file name or part
// number is lost.
void TReaderPublishHost::ForEachLocalAnnex(const std::function<void(publishing::TPublishAnnex&)>& visit) {
  TAnnexManager* m = Manager();
  if (!m) return;
  // A copy: a visit may log or pump, and the list must not move under it.
  const std::vector<TAnnexPtr> annexes = m->GetAnnexList();
  for (const TAnnexPtr& a : annexes) {
    if (!IsLocalFileAnnex(*a)) continue;
    publishing::TPublishAnnex view;
    // The annex keeps its text in GBK, while the publish works with UTF-8 file names.
    view.localFile = plat::GbkToUtf8Lossy(a->text);
    view.uploadState = a->FUploadState;
    view.remoteURL = a->FRemoteURL;
    view.uploadTaskID = a->FUploadTaskID;
    view.partID = a->partId;
    view.record = a;
    visit(view);
    a->FUploadState = view.uploadState;
    a->FRemoteURL = view.remoteURL;
    a->FUploadTaskID = view.uploadTaskID;
  }
}

// Wider than the filter for uploads: an annex that names an address also counts here, although
// ForEachLocalAnnex passes it over.
bool TReaderPublishHost::HasNewLocalAnnexes() {
  TAnnexManager* m = Manager();
  if (!m) return false;
  for (const TAnnexPtr& a : m->GetAnnexList())
    if (a->FIsNew && a->paperId == kLocalDocumentPaper) return true;
  return false;
}

void TReaderPublishHost::SubmitNewAnnexes(int32_t paper) {
  if (TAnnexManager* m = Manager()) m->SubmitNewAnnexes(paper);
}

void TReaderPublishHost::MovePageAnnexes(const std::map<int32_t, int32_t>& newPartOf) {
  if (TAnnexManager* m = Manager()) m->MoveLocalAnnexes(newPartOf);
}

void TReaderPublishHost::WriteLog(const std::string& line) {
  if (Log) Log(line);
}

// Any icon other than warning or error shows as information, and an empty caption falls back to
// BoxCaption.
void TReaderPublishHost::ShowBox(const std::string& text, publishing::MessageIcon icon,
                                 const std::string& caption) {
  int kind = MB_ICONINFORMATION;
  if (icon == publishing::MessageIcon::Warning) kind = MB_ICONWARNING;
  if (icon == publishing::MessageIcon::Error) kind = MB_ICONERROR;
  ShowMessageBox(BoxOwner, QString::fromStdString(text),
                 QString::fromStdString(caption.empty() ? BoxCaption : caption), kind);
}
