#pragma once
// The catalogue of video types the advert server lists: codes of two characters per level
// ("01", "0101"), each type under the type whose code lacks its last two characters. A node's
// text carries the whole path of names ("0101:新闻->国内").
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nuvel/publishing/video_host.h"

namespace publishing {

class TMovieTypeCatalogue {
 public:
  struct Node {
    std::string code;
    std::string text;  // code ":" path of names
    int parent = -1;   // index, -1 at the top
    std::vector<int> children;
  };

  // The server's list as a whole: parents go in before their children whatever order the
  // list has; the first name of a code listed twice wins. Codes that are empty or hold ';' or
  // ':' are dropped, so are types whose parent is not listed.
  void Load(const std::vector<std::pair<std::string, std::string>>& types);
  // One type; false when it was dropped (present already, bad code, no parent).
  bool AddType(std::string_view code, std::string_view name);
  // The node of a code, or -1.
  int FindType(std::string_view code) const;
  void Clear();

  const std::vector<Node>& Nodes() const { return nodes_; }
  const std::vector<int>& TopLevel() const { return top_; }
  // The chosen-list form of a node: its code and the text after the first ':'.
  static std::pair<std::string, std::string> Chosen(const std::string& nodeText);

 private:
  std::vector<Node> nodes_;
  std::vector<int> top_;
  std::unordered_map<std::string, int> byCode_;
};

// Asks the advert server's catalogue through the core proxy into `catalogue` (at most
// `maxTypes` of them); the count the server gave.
int LoadMovieTypes(TVideoHost& video, TMovieTypeCatalogue& catalogue, int maxTypes = 100000);
// What the user is told for that count: nothing when types came.
std::optional<std::string> MovieTypesProblem(int count);

}  // namespace publishing
