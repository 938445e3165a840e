// Showbox: plays media outside a web page, in a window of its own.
#include <malloc.h>

#include "showbox/showbox_window.h"

int main(int argc, char** argv) {
  // Each player brings a score of threads and takes them along when the play list steps on;
  // an arena per thread (up to 8 a core) kept what they freed, and the program grew with each step.
  mallopt(M_ARENA_MAX, 4);  // NOLINT(concurrency-mt-unsafe): before any thread starts
  return showbox::RunShowbox(argc, argv);
}
