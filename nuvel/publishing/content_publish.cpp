/*
 * Takes an issue of pages and annexes from a template or a saved file through upload to its
 * release to the readers. The saved file holds a magic number, three XML blocks for head, template
 * and items, and an annex area; reading builds a separate object first and takes it over only when
 * every block decodes. Uploads run as host tasks whose numbers tie later notices back to a page or
 * annex. PublishToReaders runs only once AllUploaded holds. Page numbers follow the list order
 * from 1, and each change of order tells the host which numbers moved, so that annexes follow
 * their pages.
 */
#include "nuvel/publishing/content_publish.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "nuvel/publishing/file_io.h"
#include "nuvel/publishing/publish_paths.h"
#include "nuvel/publishing/stored_items.h"
#include "nuvel/publishing/string_block.h"
#include "nuvel/publishing/xml_text.h"
#include "platform/codepage.h"

namespace publishing {

namespace {

constexpr const char* kBadAddress = "URL地址不正确";

bool Value(std::string& out, const char* name, std::string_view value) {
  return AppendElement(out, "", name, value);
}

// The default branch gives an empty text for a good result; the caller asks only after a failure.
std::string BlockError(BlockResult r, const char* block) {
  switch (r) {
    case BlockResult::Truncated:
      return std::string(block) + " block cut short";
    case BlockResult::TooLong:
      return std::string(block) + " block too long";
    case BlockResult::ZeroByte:
      return std::string(block) + " block holds a zero byte";
    default:
      return {};
  }
}

// The extension is tested before the disk is touched. A directory named like a picture is refused,
// while a link to a regular file passes, since stat follows links.
bool IsAnnexFile(const std::string& utf8Path) {
  if (!HasExtension(utf8Path, ".swf") && !HasExtension(utf8Path, ".jpg")) return false;
  std::string native;
  struct stat st {};
  if (!NativePathOf(utf8Path, native)) return false;
  return ::stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode);  // native path
}

}  // namespace

std::optional<std::string> PublishItemStateText(uint8_t state) {
  static const char* const kTexts[] = {"空闲",           "准备上传",       "正在上传",
                                       "正在取消",       "上传完成",       "上传失败",
                                       "正在向读者发布", "向读者发布成功", "向读者发布失败"};
  // The top bit is masked off before the lookup, so 0x84 gives the same text as 4. What remains
  // above 8 has no text.
  const uint8_t s = state & 0x7F;
  if (s > 8) return std::nullopt;
  return std::string(kTexts[s]);
}

TContentTemplate::LoadResult TContentPublish::NewFromTemplate(const std::string& nativeTemplate,
                                                              const std::string& today, std::string& error) {
  // Loaded into a local first, so a template that fails to load leaves the current publish as it
  // was.
  TContentTemplate t;
  const auto result = t.LoadFromFile(nativeTemplate, error);
  if (result != TContentTemplate::LoadResult::Ok) return result;
  FTemplate = std::move(t);
  FFileName.clear();
  FURLDir = today;
  FItems.clear();
  std::string folder;
  // When the template's folder has no native form the publish starts without pages, and the result
  // is still Ok.
  if (NativePathOf(FTemplate.LocalDir, folder)) {
    int32_t part = 0;
    for (std::string& name : PageFilesIn(folder)) {
      auto item = std::make_unique<TPublishItem>();
      item->FFileName = std::move(name);
      item->FPartID = ++part;
      FItems.push_back(std::move(item));
    }
  }
  // An empty image never equals a real one, so a new publish counts as modified until it is saved.
  savedImage_.clear();
  return result;
}

bool TContentPublish::EncodeHeadXML(std::string& text) const {
  std::string out = "<Head><Tag>MorvexContent</Tag>";
  // Values are appended in a chain that stops at the first one that fails, and the caller's text
  // is assigned only at the end, so a failure leaves it untouched.
  if (!Value(out, "Version", FVersion) || !Value(out, "State", std::to_string(FState)) ||
      !Value(out, "strURLDir", FURLDir) || !Value(out, "strPaperDescription", FPaperDescription) ||
      !Value(out, "strPublishDate", FPublishDate))
    return false;
  out += "</Head>";
  text = std::move(out);
  return true;
}

bool TContentPublish::EncodeItemsXML(std::string& text) const {
  std::string out = "<PublishItemXMLs>";
  // The tags of an item take 119 bytes; a short name and title fit in the rest.
  out.reserve(64 + FItems.size() * 160);
  for (const auto& item : FItems) {
    out += "<PublishItem>";
    if (!Value(out, "nItemState", std::to_string(item->FState)) ||
        !Value(out, "strFileName", item->FFileName) ||
        !Value(out, "nPartID", std::to_string(item->FPartID)) || !Value(out, "strTitle", item->FTitle))
      return false;
    out += "</PublishItem>";
  }
  out += "</PublishItemXMLs>";
  text = std::move(out);
  return true;
}

bool TContentPublish::DecodeHeadXML(std::string_view text, std::string& error) {
  XmlDocument doc;
  if (!doc.Parse(text, error)) return false;
  const tinyxml2::XMLElement* root = doc.Root();
  if (ChildText(root, "Tag") != "MorvexContent") {
    error = "head without the MorvexContent tag";
    return false;
  }
  // An absent or empty element leaves the field as it is, so older values or defaults stay.
  auto take = [&](const char* name, std::string& field) {
    std::string v = ChildText(root, name);
    if (!v.empty()) field = std::move(v);
  };
  std::string state;
  take("State", state);
  int32_t s = FState;
  // The state is checked before the first field is written, so a bad one changes nothing in this
  // object.
  if (!state.empty() && (!ParseInt32(state, s) || s < 0 || s > kHeadPublished)) {
    error = "bad head state";
    return false;
  }
  take("Version", FVersion);
  FState = static_cast<uint8_t>(s);
  take("strURLDir", FURLDir);
  take("strPaperDescription", FPaperDescription);
  take("strPublishDate", FPublishDate);
  return true;
}

bool TContentPublish::DecodeItemsXML(std::string_view text, std::string& error) {
  FItems.clear();
  std::vector<std::unique_ptr<TPublishItem>> items;
  // Both ways of reading the block use this check, so they accept the same items. False stops the
  // reading, with the reason in error.
  const auto add = [&](StoredItem& s) {
    auto item = std::make_unique<TPublishItem>();
    int32_t state = 0, part = 0;
    if ((!s.state.empty() && (!ParseInt32(s.state, state) || state < 0 || state > kItemPublishFailed)) ||
        (!s.part.empty() && !ParseInt32(s.part, part))) {
      error = "bad item number";
      return false;
    }
    // An upload or a publish that was under way when the file was saved is not any more.
    if (state >= kItemQueued && state <= kItemCancelling) state = kItemIdle;
    if (state == kItemPublishing) state = kItemUploaded;
    item->FState = static_cast<uint8_t>(state);
    item->FPartID = part;
    item->FFileName = std::move(s.fileName);
    item->FTitle = std::move(s.title);
    // The name is later joined to the template's folder to find the page, so it must be a bare
    // page name and not a path.
    if (!IsBarePageName(item->FFileName)) {
      error = "item names no page file of the folder";
      return false;
    }
    items.push_back(std::move(item));
    return true;
  };
  // Files in the layout we write skip building a tree of 100,000 nodes; the parser reads them
  // alike.
  std::vector<StoredItem> stored;
  if (IsXmlText(text) && ReadItemsInOurLayout(text, stored)) {
    items.reserve(stored.size());
    if (!std::all_of(stored.begin(), stored.end(), add)) return false;
  } else {
    XmlDocument doc;
    if (!doc.Parse(text, error)) return false;
    const tinyxml2::XMLElement* root = doc.Root();
    if (std::string_view(root->Name()) != "PublishItemXMLs") {
      error = "items block root is not PublishItemXMLs";
      return false;
    }
    if (!ForEachItemInXml(root, add)) return false;
  }
  // The stable sort keeps file order between equal numbers, and Renumber then closes the gaps:
  // parts 5, 2, 2 come out as 2, 2, 5 and are numbered 1, 2, 3. An item without a number counts as
  // 0 and goes first.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a->FPartID < b->FPartID; });
  FItems = std::move(items);
  Renumber();
  return true;
}

bool TContentPublish::ReadFromFile(const std::string& nativePath, std::string& error) {
  std::string bytes;
  if (ReadWholeFile(nativePath, bytes, kMaxStoredFile, error) != ReadResult::Ok) return false;
  const std::string_view data(bytes);
  std::size_t at = 0;
  uint32_t magic = 0;
  if (!ReadUint32(data, at, magic) || magic != kPublishMagic) {
    error = "not a publish file";
    return false;
  }
  // These are views into bytes, which must stay alive and unchanged until all three blocks are
  // decoded.
  std::string_view head, templ, items;
  // The blocks carry no name of their own, so this order has to match the one in which Encode
  // writes them.
  for (auto [text, name] : {std::pair{&head, "head"}, {&templ, "template"}, {&items, "items"}}) {
    const BlockResult r = ReadStringBlock(data, at, *text);
    if (r != BlockResult::Ok) {
      error = BlockError(r, name);
      return false;
    }
  }
  uint32_t annexLength = 0;
  if (!ReadUint32(data, at, annexLength)) {
    error = "annex area cut short";
    return false;
  }
  // Compared with what is left after the current position, not by adding to it, so a huge length
  // cannot wrap around and pass.
  if (annexLength > kMaxAnnexArea || annexLength > data.size() - at) {
    error = "annex area longer than the file or 2 MiB";
    return false;
  }
  // Built apart: a fault anywhere leaves this publish as it was.
  TContentPublish loaded(host_);
  std::string why;
  if (!loaded.DecodeHeadXML(head, why)) {
    host_.WriteLog("TContentPublish.LoadFromFile DecodeHeadXML failed " + why);
    error = why;
    return false;
  }
  if (!loaded.FTemplate.DecodeXML(templ, why)) {
    host_.WriteLog("TContentPublish.LoadFromFile DecodeTemplateXML failed " + why);
    error = why;
    return false;
  }
  if (!loaded.DecodeItemsXML(items, why)) {
    host_.WriteLog("TContentPublish.LoadFromFile DecodeItemsXML failed " + why);
    error = why;
    return false;
  }
  FTemplate = std::move(loaded.FTemplate);
  FVersion = std::move(loaded.FVersion);
  FState = loaded.FState;
  FURLDir = std::move(loaded.FURLDir);
  FPaperDescription = std::move(loaded.FPaperDescription);
  FPublishDate = std::move(loaded.FPublishDate);
  FItems = std::move(loaded.FItems);
  FFileName = nativePath;
  // The annexes are only kept here; they reach the host when ApplyAnnexes is called.
  annexArea_.assign(data.substr(at, annexLength));
  // Taken from the decoded fields and not from the file's bytes, so a file with another XML layout
  // does not count as modified right after loading.
  savedImage_ = SavedImage();
  return true;
}

bool TContentPublish::ApplyAnnexes(std::string& error) {
  // The area is used up by the first call, whether the host takes it or not. A second call finds
  // it empty and succeeds without doing anything.
  const std::string area = std::move(annexArea_);
  annexArea_.clear();
  if (area.empty()) return true;
  if (!host_.LoadAnnexes(reinterpret_cast<const uint8_t*>(area.data()), area.size())) {
    error = "annex area refused";
    return false;
  }
  return true;
}

bool TContentPublish::Encode(std::string& bytes, std::string& error) {
  std::string head, templ, items, annexes;
  if (!EncodeHeadXML(head) || !FTemplate.EncodeXML(templ) || !EncodeItemsXML(items)) {
    error = "a text holds a character XML cannot carry";
    return false;
  }
  switch (host_.SaveAnnexes(annexes)) {
    // Having no annex manager is no error: the file gets an annex area of length zero.
    case AnnexSave::NoManager:
      annexes.clear();
      break;
    case AnnexSave::Saved:
      break;
    case AnnexSave::Failed:
      error = "the annexes could not be stored";
      return false;
  }
  // The same limit is checked when reading, so a larger area would make a file that cannot be
  // loaded again.
  if (annexes.size() > kMaxAnnexArea) {
    error = "the annexes take more than 2 MiB";
    return false;
  }
  std::string out;
  out.reserve(20 + head.size() + templ.size() + items.size() + annexes.size());
  AppendUint32(out, kPublishMagic);
  WriteStringBlock(out, head);
  WriteStringBlock(out, templ);
  WriteStringBlock(out, items);
  AppendUint32(out, static_cast<uint32_t>(annexes.size()));
  out += annexes;
  bytes = std::move(out);
  // Must join the parts in the order SavedImage uses, head, items, template, which differs from
  // their order in the file. Otherwise Modified would report a change right after a save.
  savedCandidate_ = head + items + templ;
  return true;
}

bool TContentPublish::SaveToFile(const std::string& nativePath, std::string& error) {
  std::string bytes;
  if (!Encode(bytes, error)) return false;
  if (!WriteFileReplacing(nativePath, bytes, error)) return false;
  FFileName = nativePath;
  // Taken over only after the file is written, so a failed save leaves the publish modified.
  savedImage_ = std::move(savedCandidate_);
  return true;
}

// The state that Modified compares: head, items and template as XML. Annexes are not in it, so a
// change to them alone does not show. Empty when a text cannot be encoded.
std::string TContentPublish::SavedImage() const {
  std::string head, templ, items;
  if (!EncodeHeadXML(head) || !FTemplate.EncodeXML(templ) || !EncodeItemsXML(items)) return {};
  std::string image = std::move(items);
  image.reserve(head.size() + image.size() + templ.size());
  return image.insert(0, head).append(templ);
}

bool TContentPublish::Modified() {
  const std::string image = SavedImage();
  // An empty image means that encoding failed. It counts as modified, since it cannot be shown to
  // equal what was saved.
  return image.empty() || image != savedImage_;
}

bool TContentPublish::Gbk(std::string_view utf8, std::string& gbk, std::string_view what) {
  if (plat::Utf8ToGbk(utf8, gbk)) return true;
  host_.WriteLog(std::string(what) + " has no GBK form: " + std::string(utf8));
  return false;
}

bool TContentPublish::FetchPassport() {
  std::string name, password;
  if (!Gbk(FTemplate.E164Name, name, "publisher name") || !Gbk(FTemplate.Password, password, "password"))
    return false;
  // Kept only when granted: a refusal leaves the passport held before.
  int32_t passport = 0;
  // Only a result of 1 grants the passport; every other value is a refusal.
  if (host_.GetUploadPassport(FTemplate.CompanyID, FTemplate.PaperID, name, password, passport) != 1)
    return false;
  FPassport = passport;
  return true;
}

// Starts the upload of one page whose FRemotePath is already set. On success only the task number
// is written, so a caller that wants the queued state sets it first; on failure the state becomes
// kItemUploadFailed.
bool TContentPublish::QueueItem(TPublishItem& item) {
  const std::string local = LocalPagePath(FTemplate.LocalDir, item.FFileName);
  host_.WriteLog("Upload File src " + local + " dest : " + item.FRemotePath +
                 "user :" + FTemplate.PutContentUserName);
  std::string localGbk, remoteGbk, user, password;
  if (!Gbk(local, localGbk, "page file") || !Gbk(item.FRemotePath, remoteGbk, "upload address") ||
      !Gbk(FTemplate.PutContentUserName, user, "server user") ||
      !Gbk(FTemplate.PutPassword, password, "server password")) {
    // The task number is cleared as well, so a later notice for an old task cannot change this
    // page.
    item.FState = kItemUploadFailed;
    item.FTaskID = 0;
    return false;
  }
  const int id = host_.AddUploadTask(localGbk, remoteGbk, user, password);
  item.FTaskID = static_cast<uint32_t>(id);
  // Task number 0 means that the host took no task.
  if (id == 0) item.FState = kItemUploadFailed;
  return id != 0;
}

TContentPublish::UploadStart TContentPublish::UploadAll() {
  // Annex files waiting for upload (not running already).
  bool annexesWaiting = false;
  // Selects the same annexes as the upload loop further down, in the opposite form. The two tests
  // have to change together, or an annex could be sent to an address that was never checked.
  host_.ForEachLocalAnnex([&](TPublishAnnex& a) {
    if (a.uploadState == kItemUploadFailed ||
        (a.uploadState < kItemUploaded && !(a.uploadState >= kItemQueued && a.uploadTaskID != 0)))
      annexesWaiting = true;
  });
  // The uploader takes these two forms only; an "ftp://" template would fail every page.
  if (!HasScheme(FTemplate.PdfAddr, {"http://", "morvextp://"}) ||
      (annexesWaiting && !HasScheme(FTemplate.strAdverURLHead, {"http://", "morvextp://"}))) {
    host_.MessageBox(kBadAddress, MessageIcon::Warning);
    return UploadStart::BadAddress;
  }
  // Asked for before the head state changes or a task is queued, so a refusal leaves both alone.
  if (!FetchPassport()) return UploadStart::PassportRefused;
  if (FState == kHeadNew) FState = kHeadUploading;

  for (auto& item : FItems) {
    // A failed page goes again: "upload all" is how the user retries.
    if (item->FState >= kItemUploaded && item->FState != kItemUploadFailed) continue;
    // Queued or running already: a second task would upload the page twice.
    if (item->FState >= kItemQueued && item->FState < kItemUploaded && item->FTaskID != 0) continue;
    // Set before QueueItem, which overwrites it only on failure.
    item->FState = kItemQueued;
    // Built anew on each run, so a changed template address or folder also applies to a page that
    // failed before.
    item->FRemotePath = RemotePagePath(FTemplate.PdfAddr, FURLDir, item->FFileName);
    QueueItem(*item);
  }

  host_.ForEachLocalAnnex([&](TPublishAnnex& a) {
    if ((a.uploadState >= kItemUploaded && a.uploadState != kItemUploadFailed) ||
        (a.uploadState >= kItemQueued && a.uploadState < kItemUploaded && a.uploadTaskID != 0))
      return;
    UploadAnnex(a);
  });
  return UploadStart::Started;
}

void TContentPublish::UploadAnnex(TPublishAnnex& a) {
  // Only the file name goes into the address, so annexes from different folders with the same name
  // get the same one.
  a.remoteURL = JoinPath(FTemplate.strAdverURLHead, "/", FileNamePart(a.localFile));
  host_.WriteLog("Upload File src " + a.localFile + " dest : " + a.remoteURL +
                 "user :" + FTemplate.PutContentUserName);
  std::string local, remote, user, password;
  // Only picture and Flash files go: an annex naming anything else uploads nothing.
  if (!IsAnnexFile(a.localFile) || !Gbk(a.localFile, local, "annex file") ||
      !Gbk(a.remoteURL, remote, "annex address") || !Gbk(FTemplate.PutContentUserName, user, "server user") ||
      !Gbk(FTemplate.PutPassword, password, "server password")) {
    host_.WriteLog("annex file refused: " + a.localFile);
    a.uploadState = kItemUploadFailed;
    a.uploadTaskID = 0;
    return;
  }
  a.uploadState = kItemQueued;
  a.uploadTaskID = host_.AddUploadTask(local, remote, user, password);
  if (a.uploadTaskID == 0) a.uploadState = kItemUploadFailed;
}

void TContentPublish::UploadItem(TPublishItem& item) {
  // Keeps an address the page already has, unlike UploadAll, which always builds a new one.
  if (item.FRemotePath.empty()) item.FRemotePath = RemotePagePath(FTemplate.PdfAddr, FURLDir, item.FFileName);
  QueueItem(item);
}

void TContentPublish::CancelAll() {
  // Every task still alive, pages and annex files alike, whatever the head state says: a
  // delete alone is refused while a task runs, so each is cancelled first.
  const auto live = [](uint8_t state, uint32_t task) {
    return task != 0 && state >= kItemQueued && state <= kItemCancelling;
  };
  for (auto& item : FItems) {
    if (!live(item->FState, item->FTaskID)) continue;
    host_.CancelTask(static_cast<int>(item->FTaskID));
    host_.DeleteTask(static_cast<int>(item->FTaskID));
  }
  host_.ForEachLocalAnnex([&](TPublishAnnex& a) {
    if (!live(a.uploadState, static_cast<uint32_t>(a.uploadTaskID))) return;
    host_.CancelTask(a.uploadTaskID);
    host_.DeleteTask(a.uploadTaskID);
  });
}

// Pages are searched first, then annexes. oldState comes from the page if there is one, otherwise
// from the first matching annex, and stays untouched when nothing matches.
bool TContentPublish::ApplyUploadNotice(int32_t taskId, uint8_t state, uint8_t& oldState) {
  bool found = SetItemStateByTask(taskId, state, oldState);
  // Annexes without a task hold number 0, so a notice for 0 would otherwise hit all of them.
  if (taskId <= 0) return found;
  host_.ForEachLocalAnnex([&](TPublishAnnex& a) {
    if (a.uploadTaskID != taskId) return;
    if (!found) oldState = a.uploadState;
    a.uploadState = state;
    found = true;
  });
  return found;
}

bool TContentPublish::AllUploaded() {
  // A failed upload is no uploaded page: publishing it would announce a page the server lacks.
  const auto uploaded = [](uint8_t state) { return state >= kItemUploaded && state != kItemUploadFailed; };
  // With no pages this is true, and the annexes alone decide.
  bool all = std::all_of(FItems.begin(), FItems.end(), [&](const auto& i) { return uploaded(i->FState); });
  host_.ForEachLocalAnnex([&](TPublishAnnex& a) {
    if (!uploaded(a.uploadState)) all = false;
  });
  return all;
}

// Finds the page through an index from task number to list position that is built only when
// needed. Deleting, moving or requeueing pages does not update the index, so each hit is checked
// against the page itself and a miss rebuilds it once.
bool TContentPublish::SetItemStateByTask(int32_t taskId, uint8_t state, uint8_t& oldState) {
  if (taskId <= 0) return false;
  const auto task = static_cast<uint32_t>(taskId);
  const auto find = [&]() -> TPublishItem* {
    const auto it = taskIndex_.find(task);
    // Example: task 7 was at position 2 and the first page is deleted. Entry 2 now lies past the
    // end or on another task, so it is rejected, and the rebuild finds task 7 at position 1.
    if (it == taskIndex_.end() || it->second >= FItems.size() || FItems[it->second]->FTaskID != task)
      return nullptr;
    return FItems[it->second].get();
  };
  TPublishItem* item = find();
  if (!item) {
    taskIndex_.clear();
    for (size_t i = 0; i < FItems.size(); ++i)
      if (FItems[i]->FTaskID != 0) taskIndex_.emplace(FItems[i]->FTaskID, i);
    item = find();
  }
  if (!item) return false;
  oldState = item->FState;
  item->FState = state;
  return true;
}

void TContentPublish::DeleteItem(const TPublishItem* item) {
  const auto it = std::find_if(FItems.begin(), FItems.end(), [&](const auto& p) { return p.get() == item; });
  if (it == FItems.end()) return;
  std::map<int32_t, int32_t> moves;
  // Zero marks a number whose page is gone. With pages 1, 2, 3 and the second deleted, the host
  // gets 2 to 0 and 3 to 2.
  moves[(*it)->FPartID] = 0;
  // The erase destroys the page, so the pointer passed in must not be used afterwards.
  FItems.erase(it);
  int32_t part = 0;
  for (auto& i : FItems) {
    ++part;
    if (i->FPartID != part) moves[i->FPartID] = part;
    i->FPartID = part;
  }
  host_.MovePageAnnexes(moves);
}

bool TContentPublish::SwapItems(size_t first, size_t second) {
  if (first >= FItems.size() || second >= FItems.size() || first == second) return false;
  std::swap(FItems[first], FItems[second]);
  std::map<int32_t, int32_t> moves;
  // Swapping positions 0 and 2 of three pages gives the moves 3 to 1 and 1 to 3. The host gets
  // both in one map, because applying them one after the other would merge the annexes of the two
  // pages.
  for (size_t at : {first, second}) {
    const auto part = static_cast<int32_t>(at + 1);
    if (FItems[at]->FPartID != part) moves[FItems[at]->FPartID] = part;
    FItems[at]->FPartID = part;
  }
  if (!moves.empty()) host_.MovePageAnnexes(moves);
  return true;
}

// Takes the full list in its new order. Each pointer must name a page of this publish exactly
// once; otherwise the old order comes back and the result is false.
bool TContentPublish::ReorderItems(const std::vector<const TPublishItem*>& order) {
  if (order.size() != FItems.size()) return false;
  std::vector<std::unique_ptr<TPublishItem>> rest = std::move(FItems);
  std::vector<std::unique_ptr<TPublishItem>> sorted;
  sorted.reserve(order.size());
  std::unordered_map<const TPublishItem*, size_t> at;
  for (size_t i = 0; i < rest.size(); ++i) at[rest[i].get()] = i;
  for (const TPublishItem* p : order) {
    const auto found = at.find(p);
    // A slot that is already empty means the same page was named twice.
    if (found == at.end() || !rest[found->second]) {
      // Not a permutation: put everything back as it was.
      for (auto& s : sorted) rest[at[s.get()]] = std::move(s);
      FItems = std::move(rest);
      return false;
    }
    sorted.push_back(std::move(rest[found->second]));
  }
  FItems = std::move(sorted);
  std::map<int32_t, int32_t> moves;
  int32_t part = 0;
  for (auto& i : FItems) {
    ++part;
    if (i->FPartID != part) moves[i->FPartID] = part;
    i->FPartID = part;
  }
  if (!moves.empty()) host_.MovePageAnnexes(moves);
  return true;
}

// Tells the host nothing, unlike the methods that move pages, so it suits only a list that has
// just been loaded.
void TContentPublish::Renumber() {
  int32_t part = 0;
  for (auto& item : FItems) item->FPartID = ++part;
}

bool TContentPublish::PublishToReaders() {
  if (!AllUploaded()) {
    host_.MessageBox("该报刊未全部完整上传，请上传完整后再发布给读者。", MessageIcon::Warning);
    return false;
  }
  // Raises the head to ready but never lowers it, so a failed or finished publish keeps its state
  // for the checks below.
  if (FState < kHeadReady) FState = kHeadReady;
  if (FState == kHeadPublished) {
    host_.MessageBox("该报刊已发布完成", MessageIcon::Information);
    // Annexes drawn after the publish still reach the readers.
    if (host_.HasNewLocalAnnexes()) host_.SubmitNewAnnexes(FTemplate.PaperID);
    return false;
  }
  // A publish loaded from its file holds no passport.
  if (FPassport == 0 && !FetchPassport()) {
    host_.MessageBox("上传验证权限失败，请检查模板中的设置", MessageIcon::Error);
    return false;
  }
  // A page with its texts already converted. The item pointer is borrowed from FItems, which must
  // not change before the submit.
  struct Part {
    TPublishItem* item;
    std::string url, title;
  };
  std::vector<Part> parts;
  std::string description, paperURL, date;
  // All texts are converted before the host's buffer is opened or a page changes state, so a text
  // without a GBK form leaves no half-written submit behind.
  bool ok = Gbk(FPaperDescription, description, "description") &&
            Gbk(FTemplate.strPaperURL, paperURL, "paper URL") && Gbk(FPublishDate, date, "publish date");
  for (auto& item : FItems) {
    if (!ok) break;
    // Pages from a refused publish are sent again, along with those that are newly uploaded.
    if (item->FState != kItemUploaded && item->FState != kItemPublishFailed) continue;
    Part p{item.get(), {}, {}};
    ok =
        Gbk(PartURL(FURLDir, item->FFileName), p.url, "part URL") && Gbk(item->FTitle, p.title, "page title");
    parts.push_back(std::move(p));
  }
  if (!ok) {
    host_.MessageBox("内容发布失败", MessageIcon::Error);
    return false;
  }
  // The order counts: open the buffer, add each part, then submit them together with the issue's
  // data.
  host_.BeginWritePartURL();
  for (Part& p : parts) {
    p.item->FState = kItemPublishing;
    host_.AddPartURLToBuf(p.item->FPartID, p.url, p.title);
  }
  // A retry after a refusal sends the description as the first attempt did.
  const bool withDescription =
      (FState == kHeadReady || FState == kHeadPublishFailed) && !FPaperDescription.empty();
  const int r = host_.SubmitWriteURL(FPassport, FTemplate.PaperID, withDescription ? &description : nullptr,
                                     paperURL, date);
  const bool published = r == 1;
  // The host gives one result for the whole submit, so all pages share it. After a failure they
  // are in the state that the next attempt picks up again.
  for (auto& item : FItems) item->FState = published ? kItemPublished : kItemPublishFailed;
  FState = published ? kHeadPublished : kHeadPublishFailed;
  host_.MessageBox(published ? "内容发布成功" : "内容发布失败",
                   published ? MessageIcon::Information : MessageIcon::Error);
  // Annexes name the issue only once it is there.
  if (published) host_.SubmitNewAnnexes(FTemplate.PaperID);
  return published;
}

}  // namespace publishing
