// A video publish file of 1,000 videos: loading it against `xmllint --noout` of the same file,
// and the resident memory a held load adds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "nuvel/publishing/movie_publish.h"
#include "testing/command.h"
#include "testing/process_memory.h"
#include "testing/temp_folder.h"

using namespace publishing;

namespace {

constexpr int kVideos = 1000, kRuns = 9;

// The shortest of kRuns calls in seconds, or -1 as soon as one call returns false; the remaining
// runs are then skipped.
template <typename F>
double Best(F&& f) {
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!f()) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  morvex::test::TempFolder dir("movie-bench");
  TMovieDocument doc;
  doc.info = {"http://videos.example/share/", 8080, "up", "pw", "42", "发布者", "pp"};
  for (int i = 0; i < kVideos; ++i) {
    TMovieItem m;
    // The '&' here and the angle brackets in Description cannot stand raw in XML text, so the load
    // has escapes to undo.
    m.MovieName = "新闻联播 & 天气 " + std::to_string(i);
    m.MovieFileName = "D:\\video\\clip" + std::to_string(i) + ".rm";
    m.MovieURL = "http://share.example/clip" + std::to_string(i) + ".rm";
    m.Director = "张三";
    m.LeadingActor = "李四, 王五";
    m.Background = "2006";
    m.Location = "北京";
    m.Description = std::string(200, 'd') + " <描述> ";
    m.MovieStatus = i % 4;
    m.MovieTypes = "0101:新闻->国内;0102:新闻->国际";
    doc.movies.push_back(std::move(m));
  }
  std::string path = dir.Path("videos.emp").string(), error;
  if (!SaveMovieFile(path, doc, error)) {
    std::fprintf(stderr, "save: %s\n", error.c_str());
    return 1;
  }
  // Read after doc is built and saved, so the source videos are not part of the growth.
  const long before = morvex::test::ResidentKiB();
  std::size_t loaded = 0;
  // The document is created and destroyed inside the lambda, so each timing covers freeing it as
  // well as loading it.
  const double load = Best([&] {
    TMovieDocument back;
    const bool ok = LoadMovieFile(path, back, error);
    loaded = back.movies.size();
    return ok;
  });
  // Stays alive past the second memory reading, so its videos are counted. The growth also
  // includes whatever memory the timed loads above left resident.
  TMovieDocument held;
  LoadMovieFile(path, held, error);
  const long growth = morvex::test::ResidentKiB() - before;
  // Each run starts a new xmllint process, so its time includes process start and exit as well as
  // parsing; a nonzero exit code makes the result -1.
  const double xmllint = Best([&] {
    return morvex::test::RunCommand({"xmllint", "--noout", path}).exitCode == 0;
  });
  std::printf(
      "%zu videos loaded; best of %d: load %.2f ms, xmllint --noout %.2f ms; resident growth %ld KiB\n",
      loaded, kRuns, load * 1e3, xmllint * 1e3, growth);
  // Below 1 means the load took less time than xmllint.
  std::printf("load vs xmllint --noout: %.2f\n", load / xmllint);
  return 0;
}
