/*
 * Checks the exact JSON text written for the plugin bodies, then how such text is read back. The
 * reading cases run from a table of good and bad inputs, each against a CommandData that already
 * holds values. An error converts to true, so ASSERT_FALSE around FromJson means that the read
 * succeeded.
 */
#include "plugin/bodies.h"

#include <gtest/gtest.h>

namespace plugin {
namespace {

TEST(BodiesTest, WritesMembersInOrderWithHtmlSafeEscapes) {
  EXPECT_EQ(ToJson(Status{1, 10800, "succeed"}), R"({"status":1,"listenPort":10800,"msg":"succeed"})");
  EXPECT_EQ(ToJson(Status{}), R"({"status":0,"listenPort":0,"msg":""})");
  EXPECT_EQ(ToJson(StartReq{"c<o>d&e"}), R"({"code":"c\u003co\u003ed\u0026e"})");
  EXPECT_EQ(ToJson(AppIdRes{"app"}), R"({"appId":"app"})");
  EXPECT_EQ(ToJson(Status{1003, 0, "会话 \"x\"\n\u2028"}),
            "{\"status\":1003,\"listenPort\":0,\"msg\":\"会话 \\\"x\\\"\\n\\u2028\"}");
  // The state push nests a Status as an escaped string.
  EXPECT_EQ(ToJson(CommandData{"state", ToJson(Status{1, 10800, "a<b"})}),
            R"({"type":"state","data":"{\"status\":1,\"listenPort\":10800,\"msg\":\"a\\u003cb\"}"})");
}

TEST(BodiesTest, ReadsMembersWithoutRegardToCase) {
  struct Case {
    std::string text;
    bool ok;
    std::string type, data;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"type":"appIdReq","data":"x"})", true, "appIdReq", "x"},
           {R"({"TYPE":"a","Data":"b"})", true, "a", "b"},
           {R"({"tYpE":"a","extra":{"deep":[1,2]},"data":null})", true, "a", ""},
           {R"({"Type":"first","type":"second"})", true, "second", ""},
           {R"({})", true, "", ""},
           {"null", true, "", ""},
           {R"({"type":5})", false, "", ""},
           {R"(["type","x"])", false, "", ""},
           {R"("text")", false, "", ""},
           {R"({"type":"a"} trailing)", false, "", ""},
           {"", false, "", ""},
           {"{\"type\":\"\xff\"}", false, "", ""},
       }) {
    // The preset values show that a good read resets absent members: {} must give "" and not
    // "keep".
    CommandData d{"keep", "keep"};
    auto err = FromJson(c.text, d);
    EXPECT_EQ(!err, c.ok) << c.text << ": " << err.Message();
    if (c.ok) {
      EXPECT_EQ(d.Type, c.type) << c.text;
      EXPECT_EQ(d.Data, c.data) << c.text;
    }
  }
  Status s;
  ASSERT_FALSE(FromJson(R"({"Status":1,"LISTENPORT":10800,"Msg":"succeed"})", s));
  EXPECT_EQ(s.Status, 1);
  EXPECT_EQ(s.ListenPort, 10800);
  EXPECT_EQ(s.Msg, "succeed");
  EXPECT_TRUE(FromJson(R"({"status":1.5})", s));
  EXPECT_TRUE(FromJson(R"({"status":"1"})", s));
  // Above 2147483647, the largest value of a 32-bit int.
  EXPECT_TRUE(FromJson(R"({"status":99999999999})", s));
  StartReq r;
  ASSERT_FALSE(FromJson(R"({"Code":"abc"})", r));
  EXPECT_EQ(r.Code, "abc");
  AppIdRes a;
  ASSERT_FALSE(FromJson(ToJson(AppIdRes{"x&y"}), a));
  EXPECT_EQ(a.AppId, "x&y");
}

}  // namespace
}  // namespace plugin
