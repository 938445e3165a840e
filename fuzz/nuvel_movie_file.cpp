// A video publish file's text: what reads must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nuvel/publishing/movie_publish.h"

// Text that decodes must encode again, and the result must decode to an equal info and movie list,
// or the run traps. Text the decoder refuses ends the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  publishing::TMovieDocument doc;
  std::string error;
  if (!publishing::DecodeMovieFile(std::string_view(reinterpret_cast<const char*>(data), size), doc, error))
    return 0;
  std::string text;
  if (!publishing::EncodeMovieFile(doc, text, error)) __builtin_trap();
  publishing::TMovieDocument back;
  if (!publishing::DecodeMovieFile(text, back, error)) __builtin_trap();
  if (!(back.info == doc.info) || back.movies != doc.movies) __builtin_trap();
  // The results are dropped: these calls only have to survive whatever values a decoded file
  // carries.
  for (const auto& m : doc.movies) {
    publishing::MovieTypeCodes(m.MovieTypes);
    publishing::MovieBatchProblem(m, doc.info.PubUserName);
    publishing::ShareName(doc.info.CPServURL, m.MovieFileName);
  }
  publishing::ShareHost(doc.info.CPServURL);
  return 0;
}
