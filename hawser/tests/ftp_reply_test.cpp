/*
 * Checks how FTP control lines are parsed: the code of a final reply, the length in a 213 answer
 * and the port in a 227 answer, with malformed lines beside the good ones.
 */
#include "hawser/ftp_reply.h"

#include <gtest/gtest.h>

namespace hawser {
namespace {

TEST(FtpReply, FinalLinesOnly) {
  EXPECT_EQ(FtpReplyCode("220 ready"), 220);
  EXPECT_EQ(FtpReplyCode("220-welcome"), 0);
  EXPECT_EQ(FtpReplyCode(" 220 x"), 0);
  EXPECT_EQ(FtpReplyCode("22"), 0);
  EXPECT_EQ(FtpReplyCode("2x0 y"), 0);
  EXPECT_EQ(FtpSizeReply("213 1048576").value, 1048576u);
  // 2^32, one past what 32 bits hold, is reported apart from malformed digits.
  EXPECT_EQ(FtpSizeReply("213 4294967296").result, LengthResult::TooLarge);
  EXPECT_EQ(FtpSizeReply("213 12x").result, LengthResult::Invalid);
}

// The last two fields are the port's high and low bytes: 4,1 gives 4 * 256 + 1 = 1025.
TEST(FtpReply, PassivePorts) {
  struct Case {
    const char* line;
    int port;  // -1: nothing is opened
  } cases[] = {
      {"227 Entering Passive Mode (198,51,100,10,195,80).", 195 * 256 + 80},
      {"227 Entering Passive Mode (10,0,0,9,4,1)", 1025},  // another host: only the port counts
      {"227 ok (198,51,100,10,195)", -1},
      {"227 ok (198,51,100,10,256,80)", -1},
      {"227 ok (198,51,100,10,1,2000)", -1},
      {"227 ok (198,51,100,10,,80)", -1},
      {"227 ok 198,51,100,10,4,1", -1},
      {"227 ok (1,2,3,4,0,0)", -1},
  };
  for (const Case& c : cases) {
    auto p = PasvPort(c.line);
    EXPECT_EQ(p ? int(*p) : -1, c.port) << c.line;
  }
}

}  // namespace
}  // namespace hawser
