// The reader program.
#include "nuvel/reader/main_form.h"

int main(int argc, char** argv) { return RunNuvel(argc, argv); }
