// Freshet, the update applier: applies the updates the reader hands over and owns the hot key
// that opens and closes the reader.
#include "freshet/MainForm.h"

int main() { return freshet::RunFreshet(); }
