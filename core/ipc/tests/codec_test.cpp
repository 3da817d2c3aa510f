/*
 * Checks the JSON text of requests and answers without a socket: exact output, round trips, and
 * what decoding refuses or overlooks. Strings are compared as written where the wire form matters,
 * and decoded again where only the content does.
 */
#include <gtest/gtest.h>

#include "ipc/ipc.h"
#include "ipc_testing.h"

namespace {

using ipc::testing::request;

TEST(Codec, EmptyMembersAreLeftOut) {
  EXPECT_EQ(ipc::encodeReq(request("status")), R"({"cmd":"status"})");
  // pid is set to 7 here and must still be missing from the text.
  EXPECT_EQ(ipc::encodeReq([] {
              auto r = request("up", "a\nb", "1,2", R"({"x":1})");
              r.pid = 7;
              return r;
            }()),
            R"({"cmd":"up","conf":"a\nb","ports":"1,2","fb":"{\"x\":1}"})");
  EXPECT_EQ(ipc::encodeResp({}), "{}");
  // The braces fill stats second, last third and upd fourth.
  EXPECT_EQ(ipc::encodeResp(ipc::Resp{"", "s", "", "u"}), R"({"stats":"s","upd":"u"})");
}

TEST(Codec, RoundTripKeepsLineFeedsEscaped) {
  ipc::Req req = request("up", "[Interface]\nPrivateKey = x\n", "", "{}");
  std::string line = ipc::encodeReq(req);
  // readLine stops at the first raw line feed, so one left unescaped in conf would cut the request
  // short.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto back = ipc::decodeReq(line);
  ASSERT_TRUE(back.ok()) << back.error.text;
  EXPECT_EQ(back.value.cmd, "up");
  EXPECT_EQ(back.value.conf, req.conf);
  EXPECT_EQ(back.value.fb, "{}");
  EXPECT_EQ(back.value.pid, 0u);
}

TEST(Codec, BadInputIsAnError) {
  for (const char* line : {"", "not json", "[]", "null", R"("status")", R"({"cmd":5})", R"({"cmd":"up","conf":[]})",
                           R"({"cmd":"status"} trailing)"}) {
    EXPECT_FALSE(ipc::decodeReq(line).ok()) << line;
  }
  EXPECT_FALSE(ipc::decodeResp(R"({"error":true})").ok());
}

TEST(Codec, UnknownKeysAndNullsAreIgnored) {
  auto req = ipc::decodeReq(R"({"cmd":"status","pid":99,"extra":{"a":1},"conf":null})");
  ASSERT_TRUE(req.ok()) << req.error.text;
  EXPECT_EQ(req.value.cmd, "status");
  EXPECT_EQ(req.value.pid, 0u);  // pid never comes from the wire
  EXPECT_TRUE(req.value.conf.empty());
  // A missing cmd decodes as empty rather than failing, unlike a cmd of the wrong type.
  auto missing = ipc::decodeReq("{}");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing.value.cmd.empty());
}

TEST(Codec, AnswerWithBrokenUtf8StillEncodes) {
  // The byte 0xff never occurs in UTF-8. The space after it also ends the hex escape, which would
  // otherwise swallow the b of "byte".
  std::string text = ipc::encodeResp(ipc::Resp{"", "", std::string("bad \xff byte"), ""});
  auto back = ipc::decodeResp(text);
  ASSERT_TRUE(back.ok()) << back.error.text;
  EXPECT_NE(back.value.last.find("bad"), std::string::npos);
}

}  // namespace
