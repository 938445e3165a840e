// Showbox: plays media outside a web page, in a window of its own.
#include "showbox/showbox_window.h"

int main(int argc, char** argv) { return showbox::RunShowbox(argc, argv); }
