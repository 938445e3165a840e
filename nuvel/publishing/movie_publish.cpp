/*
 * Converts a video publish between its structs and an XML text, loads and saves that text, and
 * derives share names, upload targets and batch texts from the fields. Saving encodes the whole
 * document before it writes; loading reads the whole file and decodes it into a local document
 * that is handed over at the end. Type lists travel as one string, which JoinMovieTypes builds and
 * SplitMovieTypes takes apart; both batch functions reduce it to codes through MovieTypeCodes. No
 * state is kept between calls, and failures come back as a text for the caller to show.
 */
#include "nuvel/publishing/movie_publish.h"

#include <cstring>
#include <filesystem>

#include "nuvel/publishing/file_io.h"
#include "nuvel/publishing/publish_paths.h"
#include "nuvel/publishing/xml_text.h"
#include "platform/codepage.h"

namespace publishing {

namespace {

// A video publish file is one line of text; far beyond any real one.
constexpr std::size_t kMaxMovieFile = 64u << 20;

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at each position and the
// loop would not end.
std::string Replace(std::string text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

std::string MovieStatusText(int32_t status) {
  switch (status) {
    case kMovieUploaded:
      return "上传完成";
    case kMovieHasURL:
      return "获取到URL";
    case kMoviePublished:
      return "发布完成";
    default:
      return "未上传";
  }
}

int32_t NormalMovieStatus(int32_t status) {
  // The range test suffices because the statuses are numbered without gaps. A status added after
  // kMoviePublished needs this bound moved, or loading would turn it into 0.
  return status >= kMovieNotUploaded && status <= kMoviePublished ? status : kMovieNotUploaded;
}

uint16_t ParseMoviePort(std::string_view text) {
  int32_t port = 0;
  // A port the field cannot hold is no port: cut to 16 bits, 70000 would become 4464.
  if (!ParseInt32(text, port) || port < 1 || port > 65535) return 8080;
  return static_cast<uint16_t>(port);
}

// The result grows in a local string and is moved to text at the end, so a failure leaves text as
// it was.
bool EncodeMovieFile(const TMovieDocument& doc, std::string& text, std::string& error) {
  std::string out = "<MoviePublish><PublishInfo>";
  const TMoviePublishInfo& i = doc.info;
  // These names must match those DecodeMovieFile asks for. Reading goes by name and not by order,
  // so a name changed on one side alone would no longer be found.
  const std::pair<const char*, std::string> info[] = {
      {"CPServURL", i.CPServURL},    {"CPServURLPort", std::to_string(i.CPServURLPort)},
      {"CPUserName", i.CPUserName},  {"CPPassword", i.CPPassword},
      {"ProviderID", i.ProviderID},  {"PubUserName", i.PubUserName},
      {"PubPassword", i.PubPassword}};
  for (const auto& [name, value] : info) {
    if (!AppendElement(out, "", name, value)) {
      error = std::string(name) + " holds a character the file cannot carry";
      return false;
    }
  }
  out += "</PublishInfo><MovieItems>";
  for (const TMovieItem& m : doc.movies) {
    out += "<MovieItem>";
    // The status is written as it stands; it is brought into range when the file is read.
    const std::pair<const char*, std::string> fields[] = {{"MovieName", m.MovieName},
                                                          {"MovieFileName", m.MovieFileName},
                                                          {"MovieURL", m.MovieURL},
                                                          {"Director", m.Director},
                                                          {"LeadingActor", m.LeadingActor},
                                                          {"Background", m.Background},
                                                          {"Location", m.Location},
                                                          {"Description", m.Description},
                                                          {"MovieStatus", std::to_string(m.MovieStatus)},
                                                          {"MovieTypes", m.MovieTypes}};
    for (const auto& [name, value] : fields) {
      if (!AppendElement(out, "", name, value)) {
        error = "video " + m.MovieName + ": " + name + " holds a character the file cannot carry";
        return false;
      }
    }
    out += "</MovieItem>";
  }
  out += "</MovieItems></MoviePublish>\r\n";
  text = std::move(out);
  return true;
}

bool DecodeMovieFile(std::string_view text, TMovieDocument& doc, std::string& error) {
  XmlDocument xml;
  if (!xml.Parse(text, error)) return false;
  const tinyxml2::XMLElement* root = xml.Root();
  TMovieDocument read;
  // A character reference may name a character XML does not allow ("&#6;"): such a value
  // could never be written back, so the file is refused.
  bool clean = true;
  // This local function hides the namespace function of the same name, so each value read below
  // gets the character check. It only sets the flag; the refusal comes after the loop.
  const auto ChildText = [&clean](const tinyxml2::XMLElement* parent, const char* name) {
    std::string value = publishing::ChildText(parent, name);
    if (!IsXmlText(value)) clean = false;
    return value;
  };
  // The root's name was never checked; a file of another name but this layout still opens.
  for (const tinyxml2::XMLElement* child = root->FirstChildElement(); child;
       child = child->NextSiblingElement()) {
    // Elements of other names are skipped. A second PublishInfo replaces the settings of the
    // first, while a second MovieItems adds its videos to those already read.
    const std::string_view name = child->Name();
    if (name == "PublishInfo") {
      TMoviePublishInfo& i = read.info;
      i.CPServURL = ChildText(child, "CPServURL");
      i.CPServURLPort = ParseMoviePort(ChildText(child, "CPServURLPort"));
      i.CPUserName = ChildText(child, "CPUserName");
      i.CPPassword = ChildText(child, "CPPassword");
      i.ProviderID = ChildText(child, "ProviderID");
      i.PubUserName = ChildText(child, "PubUserName");
      i.PubPassword = ChildText(child, "PubPassword");
    } else if (name == "MovieItems") {
      for (const tinyxml2::XMLElement* e = child->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (std::strcmp(e->Name(), "MovieItem") != 0) continue;
        TMovieItem m;
        m.MovieName = ChildText(e, "MovieName");
        m.MovieFileName = ChildText(e, "MovieFileName");
        m.MovieURL = ChildText(e, "MovieURL");
        m.Director = ChildText(e, "Director");
        m.LeadingActor = ChildText(e, "LeadingActor");
        m.Background = ChildText(e, "Background");
        m.Location = ChildText(e, "Location");
        m.Description = ChildText(e, "Description");
        int32_t status = 0;
        // A status that is not a number counts as 0, and one out of range is brought back to 0:
        // "3" stays 3, while "7" and "abc" both give 0.
        m.MovieStatus = ParseInt32(ChildText(e, "MovieStatus"), status) ? NormalMovieStatus(status) : 0;
        m.MovieTypes = ChildText(e, "MovieTypes");
        read.movies.push_back(std::move(m));
      }
    }
  }
  if (!clean) {
    error = "a value names a character XML does not allow";
    return false;
  }
  doc = std::move(read);
  return true;
}

bool LoadMovieFile(const std::string& nativePath, TMovieDocument& doc, std::string& error) {
  std::string bytes;
  // The limit passed is 64 shifted left by 20 bits, 67108864 bytes. Any result but Ok ends the
  // load before doc is touched.
  if (ReadWholeFile(nativePath, bytes, kMaxMovieFile, error) != ReadResult::Ok) return false;
  return DecodeMovieFile(bytes, doc, error);
}

bool SaveMovieFile(std::string& nativePath, const TMovieDocument& doc, std::string& error) {
  std::filesystem::path path(nativePath);
  // Only a name without any extension is completed: "week" becomes "week.emp", but "week.12"
  // stays, since ".12" counts as an extension. nativePath takes the new name before the checks, so
  // the caller sees it even when the save fails.
  if (!path.has_extension()) path += ".emp";
  nativePath = path.string();
  std::error_code ec;
  // A bare file name has no parent path, and an empty path is no directory, so the current folder
  // stands in for it.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  if (!std::filesystem::is_directory(folder, ec)) {  // native path
    error = "no folder " + folder.string();
    return false;
  }
  std::string text;
  // Encoding comes first and && skips the write when it fails, so a value that cannot be stored
  // never gets as far as the file.
  return EncodeMovieFile(doc, text, error) && WriteFileReplacing(nativePath, text, error);
}

std::string JoinMovieTypes(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out;
  for (const auto& [code, name] : rows) {
    // A separator inside a code would make SplitMovieTypes cut in the wrong place. Names are kept
    // but changed: the rows (01, A:B) and (02, C) give "01:A：B;02:C".
    if (code.empty() || code.find_first_of(";:") != std::string::npos) continue;
    if (!out.empty()) out += ';';
    out += code + ":" + Replace(Replace(name, ";", "；"), ":", "：");
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> SplitMovieTypes(std::string_view types) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t start = 0;
  // The last part needs no closing ';': its end is the text's size, and start then passes that
  // size and ends the loop. "0101:新闻;;0102" gives (0101, 新闻) and (0102, empty); the empty part
  // between is dropped.
  while (start <= types.size()) {
    size_t end = types.find(';', start);
    if (end == std::string_view::npos) end = types.size();
    const std::string_view part = types.substr(start, end - start);
    if (!part.empty()) {
      // Only the first ':' divides code and name; later ones stay in the name.
      const size_t colon = part.find(':');
      if (colon == std::string_view::npos)
        rows.emplace_back(std::string(part), std::string());
      else
        rows.emplace_back(std::string(part.substr(0, colon)), std::string(part.substr(colon + 1)));
    }
    start = end + 1;
  }
  return rows;
}

std::string MovieTypeCodes(std::string_view types) {
  std::string out;
  for (const auto& row : SplitMovieTypes(types)) {
    if (!out.empty()) out += ';';
    out += row.first;
  }
  return out;
}

// The text after the last '/' is put before the file name without a separator: a URL ending in
// "/share/ab" and the file "x.mp4" give "abx.mp4", while one ending in '/' gives the bare file
// name.
std::string ShareName(std::string_view servURL, std::string_view fileName) {
  const size_t slash = servURL.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(servURL.substr(slash + 1)) + std::string(FileNamePart(fileName));
}

std::string ShareHost(std::string_view servURL) {
  const size_t scheme = servURL.find("://");
  if (scheme == std::string_view::npos) return std::string(servURL);
  const std::string_view rest = servURL.substr(scheme + 3);
  // Without a further '/' find returns npos and the whole rest is taken. A port written after the
  // host stays in the result.
  return std::string(rest.substr(0, rest.find('/')));
}

// No '/' is inserted, so servURL has to end where the file name is to begin.
std::string MovieDestination(std::string_view servURL, std::string_view fileName) {
  return std::string(servURL) + std::string(FileNamePart(fileName));
}

// The positions carry the meaning, and they differ from the order in TMovieItem: the description
// comes second and the provider third, the latter from the parameter and not from the video.
std::array<std::string, 10> MovieBatchTexts(const TMovieItem& m, int32_t provider,
                                            const std::string& pubUser) {
  return {m.MovieName, m.Description, std::to_string(provider),     m.Director, m.LeadingActor, m.Background,
          m.Location,  m.MovieURL,    MovieTypeCodes(m.MovieTypes), pubUser};
}

// Tests the batch's texts in table order and reports the first that fails; the provider is a
// number and is not tested. Room counts bytes after conversion, and a Chinese character takes two
// in GBK: a title of 19 such characters needs 38 of its 39 bytes, while 20 need 40 and are
// refused.
std::optional<std::string> MovieBatchProblem(const TMovieItem& movie, std::string_view pubUser) {
  // The room the advert library gives each text, in GBK bytes.
  const struct {
    const char* what;
    std::string value;
    size_t room;
  } texts[] = {{"标题", movie.MovieName, 39},
               {"内容描述", movie.Description, 499},
               {"导演", movie.Director, 19},
               {"主演", movie.LeadingActor, 99},
               {"影片年代", movie.Background, 9},
               {"影片地区", movie.Location, 19},
               {"文件发布URL", movie.MovieURL, 199},
               {"视频类型", MovieTypeCodes(movie.MovieTypes), 199},
               {"发布用户名", std::string(pubUser), 49}};
  for (const auto& t : texts) {
    std::string gbk;
    // Conversion comes before the length test, since the size can only be measured on the GBK
    // text.
    if (!plat::Utf8ToGbk(t.value, gbk))
      return "视频“" + movie.MovieName + "”的" + t.what + "含有无法发送的字符";
    if (gbk.size() > t.room)
      return "视频“" + movie.MovieName + "”的" + t.what + "太长（最多" + std::to_string(t.room) + "字节）";
  }
  return std::nullopt;
}

}  // namespace publishing
