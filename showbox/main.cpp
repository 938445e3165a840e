// Showbox: plays media outside a web page, in a window of its own.
#include <malloc.h>

#include "showbox/showbox_window.h"

int main(int argc, char** argv) {
  // libmpv probes each file it opens with a zeroed 10 MiB buffer. Once the first one is freed,
  // glibc's sliding threshold moves above it, and every later probe is carved from a malloc arena
  // whose pages stay resident after it is freed: 10 MiB more from the second file of a play list
  // on. glibc's starting threshold, held fixed, gives such blocks their own mapping, unmapped when
  // freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // NOLINT(concurrency-mt-unsafe): before any thread starts
  return showbox::RunShowbox(argc, argv);
}
