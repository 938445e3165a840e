#pragma once
// Whether the tray's toolkit can reach a display. A toolkit that finds none ends the whole
// process from inside its start, after the engine has begun its work: it is asked first, in a
// child process of its own.
#include <cstdint>
#include <string>

namespace kindler {

// Empty when the toolkit's start succeeds within `limitMs`; otherwise why not, in one line.
std::string WhyNoDisplay(uint32_t limitMs);

}  // namespace kindler
