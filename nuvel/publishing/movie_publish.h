#pragma once
// Video publishing without the window: the videos and server settings of a video publish file
// (*.emp), its reading and writing, type lists, share names and the limits of what the advert
// server's batch can carry.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace publishing {

enum : int32_t { kMovieNotUploaded = 0, kMovieUploaded = 1, kMovieHasURL = 2, kMoviePublished = 3 };

struct TMovieItem {
  std::string MovieName;
  std::string MovieFileName;  // native path, UTF-8
  std::string MovieURL;
  std::string Director;
  std::string LeadingActor;
  std::string Background;
  std::string Location;
  std::string Description;
  int32_t MovieStatus = kMovieNotUploaded;
  std::string MovieTypes;  // "code:name" parts joined by ';'
  // Not stored: the uploader task while uploading, and the transfer or URL request state.
  int32_t FTaskID = 0;
  uint8_t FTransferState = 0;
  bool operator==(const TMovieItem&) const = default;
};

struct TMoviePublishInfo {
  std::string CPServURL;
  uint16_t CPServURLPort = 8080;
  std::string CPUserName;
  std::string CPPassword;
  std::string ProviderID;
  std::string PubUserName;
  std::string PubPassword;
  bool operator==(const TMoviePublishInfo&) const = default;
};

struct TMovieDocument {
  TMoviePublishInfo info;
  std::vector<TMovieItem> movies;
};

// "未上传", "上传完成", "获取到URL", "发布完成"; any other status reads as never uploaded.
std::string MovieStatusText(int32_t status);
// A stored status outside 0..3 is 0.
int32_t NormalMovieStatus(int32_t status);
// The port field: a number 1..65535, else 8080.
uint16_t ParseMoviePort(std::string_view text);

// The file's text: one line and CR LF, values escaped. False when a value holds a character
// the file cannot carry (`error` names it).
bool EncodeMovieFile(const TMovieDocument& doc, std::string& text, std::string& error);
// Reads a whole file's text; `doc` is only filled when all of it was read.
bool DecodeMovieFile(std::string_view text, TMovieDocument& doc, std::string& error);
bool LoadMovieFile(const std::string& nativePath, TMovieDocument& doc, std::string& error);
// ".emp" appended to a name without extension (in `nativePath`); a missing folder, a failed
// write or an unstorable value leaves the old file untouched and returns false.
bool SaveMovieFile(std::string& nativePath, const TMovieDocument& doc, std::string& error);

// Type rows (code, name) as MovieTypes and back. Codes that are empty or hold ';' or ':' are
// dropped; those characters in names are stored as their full-width forms.
std::string JoinMovieTypes(const std::vector<std::pair<std::string, std::string>>& rows);
std::vector<std::pair<std::string, std::string>> SplitMovieTypes(std::string_view types);
// The codes of MovieTypes joined by ';' ("0101:新闻;0102:体育;" gives "0101;0102").
std::string MovieTypeCodes(std::string_view types);

// The name the video share knows a file by: CPServURL's text after its last '/' and the file
// name; empty when CPServURL has no '/'.
std::string ShareName(std::string_view servURL, std::string_view fileName);
// The host of CPServURL: after "://" up to the next '/' (all of it without "://").
std::string ShareHost(std::string_view servURL);
// Where a video uploads to: CPServURL followed by the file name.
std::string MovieDestination(std::string_view servURL, std::string_view fileName);

// The ten texts of a video in the advert server's batch (UTF-8): title, description, provider,
// director, leading actor, year, region, URL, type codes, publisher user name.
std::array<std::string, 10> MovieBatchTexts(const TMovieItem& movie, int32_t provider,
                                            const std::string& pubUser);

// Why a video cannot go into the advert server's batch (a text over its room, in GBK bytes,
// or a character GBK lacks), naming the video; nullopt when it can.
std::optional<std::string> MovieBatchProblem(const TMovieItem& movie, std::string_view pubUser);

}  // namespace publishing
