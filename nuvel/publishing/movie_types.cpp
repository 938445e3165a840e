/*
 * Builds a tree of video types from a flat list, where the parent of a longer code is that code
 * without its last two characters. LoadMovieTypes queries the host and passes the list to Load,
 * which sorts it and adds each entry through AddType. Nodes lie in one vector and refer to each
 * other by index, so the vector can grow without breaking links.
 */
#include "nuvel/publishing/movie_types.h"

#include <algorithm>

namespace publishing {

namespace {

// ';' and ':' separate the parts of a video's stored types: in names they become full-width.
std::string StorableName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Going byte by byte is enough for UTF-8, whose multi-byte characters contain no ASCII bytes.
  for (char c : name) {
    if (c == ';')
      out += "；";
    else if (c == ':')
      out += "：";
    else
      out += c;
  }
  return out;
}

}  // namespace

void TMovieTypeCatalogue::Clear() {
  nodes_.clear();
  top_.clear();
  byCode_.clear();
}

void TMovieTypeCatalogue::Load(const std::vector<std::pair<std::string, std::string>>& types) {
  std::vector<size_t> order(types.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Shorter codes first, the server's order kept among equals: a parent listed after its
  // child is in place when the child comes.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return types[a].first.size() < types[b].first.size(); });
  for (size_t i : order) AddType(types[i].first, types[i].second);
}

int TMovieTypeCatalogue::FindType(std::string_view code) const {
  const auto it = byCode_.find(std::string(code));
  return it == byCode_.end() ? -1 : it->second;
}

bool TMovieTypeCatalogue::AddType(std::string_view code, std::string_view name) {
  // A refused type leaves the catalogue unchanged: an empty code, one with a separator, a
  // duplicate or one without its parent.
  if (code.empty() || code.find_first_of(";:") != std::string_view::npos) return false;
  if (FindType(code) >= 0) return false;
  Node node;
  node.code = std::string(code);
  const std::string storable = StorableName(name);
  if (code.size() < 3) {
    node.text = node.code + ":" + storable;
  } else {
    // "010203" looks for "0102", and "0102" for "01"; codes of one or two characters are top
    // level.
    const int parent = FindType(code.substr(0, code.size() - 2));
    if (parent < 0) return false;
    const std::string& parentText = nodes_[static_cast<size_t>(parent)].text;
    // The text carries the whole path of names: 足球 with code "0101" beneath "01:体育" becomes
    // "0101:体育->足球".
    node.text = node.code + ":" + parentText.substr(parentText.find(':') + 1) + "->" + storable;
    node.parent = parent;
  }
  const int index = static_cast<int>(nodes_.size());
  if (node.parent < 0)
    top_.push_back(index);
  else
    nodes_[static_cast<size_t>(node.parent)].children.push_back(index);
  // This has to come before the move below, which takes the code out of node.
  byCode_.emplace(node.code, index);
  nodes_.push_back(std::move(node));
  return true;
}

std::pair<std::string, std::string> TMovieTypeCatalogue::Chosen(const std::string& nodeText) {
  const size_t colon = nodeText.find(':');
  if (colon == std::string::npos) return {nodeText, {}};
  return {nodeText.substr(0, colon), nodeText.substr(colon + 1)};
}

int LoadMovieTypes(TVideoHost& video, TMovieTypeCatalogue& catalogue, int maxTypes) {
  const int count = video.QueryMovieTypeCount();
  std::vector<std::pair<std::string, std::string>> types;
  for (int i = 0; i < std::min(count, maxTypes); ++i) {
    std::string code, name;
    if (video.QueryMovieType(i, code, name) == 1) types.emplace_back(std::move(code), std::move(name));
  }
  catalogue.Clear();
  catalogue.Load(types);
  // The host's own count is returned, not the number loaded, so MovieTypesProblem can tell a
  // timeout (-2) from other failures. A negative count skips the loop and leaves the catalogue
  // empty.
  return count;
}

std::optional<std::string> MovieTypesProblem(int count) {
  if (count == -2) return "获取视频分类信息超时";
  if (count <= 0) return "获取视频分类信息失败";
  return std::nullopt;
}

}  // namespace publishing
