#pragma once
// Reading an FTP server's reply lines: the final line's code, the size of SIZE and the port of
// PASV. Bounded by the line given.
#include <cstdint>
#include <optional>
#include <string_view>

#include "hawser/http_response.h"

namespace hawser {

// The code of a final reply line ("ddd " then text): continuation lines ("ddd-", or anything
// else) give 0.
int FtpReplyCode(std::string_view line);
// The size after "213 ", 32-bit like every length of the engine.
ContentLength FtpSizeReply(std::string_view line);
// The data port of a 227 reply: six numbers 0..255 after '(' separated by ','. The four address
// numbers are read but never used: the data connection goes to the control connection's peer.
std::optional<uint16_t> PasvPort(std::string_view line);

}  // namespace hawser
