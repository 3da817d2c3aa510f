// What the account sync reads from an "ok" answer, member by member.
#include <gtest/gtest.h>

#include "appcore/account_answer.h"

namespace quarlo::app {
namespace {

// Ports given as a number and as text end up in one comma-separated string, while "fb" is kept as
// compact JSON text. A null "turn" counts as absent, and the numeric "v" becomes text.
TEST(AccountAnswer, ReadsTheMembersAsTheStoreKeepsThem) {
  const auto a = readAccess(Json::parse(R"({"conf":"[Interface]\n","until":1767225600,"ports":[443,"8443"],
      "fb":{"host":"h","port":443},"turn":null,"direct":{"nets":[],"v":17},"hint":"fb"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->conf, "[Interface]\n");
  EXPECT_EQ(a->until, 1767225600);
  EXPECT_EQ(a->ports, "443,8443");
  EXPECT_EQ(a->fb, QStringLiteral(R"({"host":"h","port":443})"));
  EXPECT_FALSE(a->turn);
  EXPECT_EQ(a->directV, QStringLiteral("17"));
  EXPECT_EQ(a->hint, "fb");

  const auto bare = readAccess(Json::parse(R"({"conf":"c","direct":{"nets":{}}})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->until, 0);
  EXPECT_TRUE(bare->ports.isEmpty());
  EXPECT_FALSE(bare->fb);
  EXPECT_FALSE(bare->directV);  // "nets" is not a list
  EXPECT_TRUE(bare->hint.isEmpty());

  // "conf" is required as text: a number there rejects the whole answer.
  EXPECT_FALSE(readAccess(Json::parse(R"({"state":"ok","conf":7})")));
}

TEST(AccountAnswer, UntilBeyondWhatTheAppHoldsCountsAsMissing) {
  struct Case {
    const char* until;
    qint64 want;
  };
  // Fractions are cut and negatives kept. 9223372036854775807 is the largest value 64 signed bits
  // hold, so one more already counts as missing. Unlike a port, a quoted number is not accepted.
  for (const Case& c : {Case{"1767225600.9", 1767225600}, Case{"-5", -5}, Case{"1e300", 0}, Case{"-1e19", 0},
                        Case{"9223372036854775807", 9223372036854775807}, Case{"9223372036854775808", 0},
                        Case{"18446744073709551615", 0}, Case{"\"1767225600\"", 0}}) {
    // The case is pasted in as raw JSON, so its quotes and number form reach the parser unchanged.
    const auto a = readAccess(Json::parse(std::string(R"({"conf":"c","until":)") + c.until + "}"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->until, c.want) << c.until;
  }
}

}  // namespace
}  // namespace quarlo::app
