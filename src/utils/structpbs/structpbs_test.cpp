/*
 * Checks how C++ maps turn into google.protobuf.Struct messages: which kind a value ends up as,
 * and which error comes back for input that cannot be converted. Two tests use std::variant so
 * that one map can hold several static types, while another uses std::any, whose content is known
 * at run time. Good conversions are read back through the Struct's fields, failures through the
 * error's message. Quote is tested directly, as its escapes appear in the UTF-8 errors.
 */
#include "utils/structpbs/structpbs.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <variant>
#include <vector>

namespace structpbs {
namespace {

using google::protobuf::Value;

TEST(NewStruct, ConvertsTextsBooleansNumbersAndNestedMaps) {
  std::map<std::string, std::variant<std::string, bool, int, double, std::map<std::string, std::string>>> in{
      {"text", std::string("WORKGROUP")},
      {"flag", true},
      {"count", 3},
      {"ratio", 0.5},
      {"nested", std::map<std::string, std::string>{{"a", "b"}}},
  };
  auto s = NewStruct(in);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const auto& f = s->fields();
  EXPECT_EQ(f.at("text").string_value(), "WORKGROUP");
  EXPECT_TRUE(f.at("flag").bool_value());
  // NewValue tests for bool before arithmetic types. As bool is arithmetic too, the reverse order
  // would turn true into the number 1.
  EXPECT_EQ(f.at("flag").kind_case(), Value::kBoolValue);
  // Struct numbers are doubles, so the int 3 comes back as 3.0.
  EXPECT_EQ(f.at("count").number_value(), 3);
  EXPECT_EQ(f.at("ratio").number_value(), 0.5);
  EXPECT_EQ(f.at("nested").struct_value().fields().at("a").string_value(), "b");
}

TEST(NewStruct, ListsOfAnyElementTypeBecomeListValues) {
  std::map<std::string, std::variant<std::vector<std::string>, std::vector<int>, std::array<bool, 2>,
                                     std::vector<std::vector<std::string>>>>
      in{
          {"names", std::vector<std::string>{"Defender", "ClamAV"}},
          {"empty", std::vector<std::string>{}},
          {"ints", std::vector<int>{1, 2}},
          {"bools", std::array<bool, 2>{true, false}},
          {"nested", std::vector<std::vector<std::string>>{{"x"}, {}}},
      };
  auto s = NewStruct(in);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const auto& f = s->fields();
  const auto& names = f.at("names").list_value();
  ASSERT_EQ(names.values_size(), 2);
  EXPECT_EQ(names.values(0).string_value(), "Defender");
  EXPECT_EQ(names.values(1).string_value(), "ClamAV");
  // An empty list is an empty list value, not an absent or null value.
  EXPECT_EQ(f.at("empty").kind_case(), Value::kListValue);
  // The size alone would also be 0 for an unset value; the kind check above tells the two apart.
  EXPECT_EQ(f.at("empty").list_value().values_size(), 0);
  EXPECT_EQ(f.at("ints").list_value().values(1).number_value(), 2);
  // An accessor for a kind that is not set returns its default, false, so this line needs the kind
  // check that follows.
  EXPECT_FALSE(f.at("bools").list_value().values(1).bool_value());
  EXPECT_EQ(f.at("bools").list_value().values(1).kind_case(), Value::kBoolValue);
  EXPECT_EQ(f.at("nested").list_value().values(0).list_value().values(0).string_value(), "x");
  EXPECT_EQ(f.at("nested").list_value().values(1).kind_case(), Value::kListValue);
}

TEST(NewStruct, InvalidUtf8InKeyOrTextFailsWithQuotedText) {
  struct Case {
    std::string key, value, want;
  };
  // C0 AF carries the bits of 0x2F in two bytes where one suffices, and ED A0 80 decodes to
  // U+D800.
  std::vector<Case> cases{
      {"bad\xff", "ok", "invalid UTF-8 in string: \"bad\\xff\""},
      {"ok", "x\xc0\xafy", "invalid UTF-8 in string: \"x\\xc0\\xafy\""},       // overlong "/"
      {"ok", "\xed\xa0\x80", "invalid UTF-8 in string: \"\\xed\\xa0\\x80\""},  // surrogate
  };
  for (const auto& c : cases) {
    // The first case fails on the key before its value is looked at; the other two pass the key
    // and fail in the value.
    auto s = NewStruct(std::map<std::string, std::string>{{c.key, c.value}});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.want);
  }
  // Inside a list the element's text is checked as well.
  auto s = NewStruct(std::map<std::string, std::vector<std::string>>{{"k", {"fine", "\x80"}}});
  // 0x80 is a continuation byte without a lead byte. The error leaves the list loop at once, so
  // the converted "fine" is dropped.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "invalid UTF-8 in string: \"\\x80\"");
}

TEST(NewStruct, DynamicValuesAreCheckedAtRunTime) {
  std::map<std::string, std::any> in{
      {"s", std::string("a")},
      {"list", std::vector<std::string>{"x"}},
      {"anys", std::vector<std::any>{1, std::string("y")}},
      {"none", std::any()},
  };
  auto s = NewStruct(in);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->fields().at("anys").list_value().values(1).string_value(), "y");
  // An empty std::any counts as null, not as an invalid type.
  EXPECT_EQ(s->fields().at("none").kind_case(), Value::kNullValue);

  struct Opaque {};
  auto bad = NewStruct(std::map<std::string, std::any>{{"o", Opaque{}}});
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests the prefix. The type name's spelling varies by compiler, so the
  // next line looks just for the part "Opaque".
  EXPECT_EQ(bad.error().Message().rfind("invalid type: ", 0), 0u) << bad.error().Message();
  EXPECT_NE(bad.error().Message().find("Opaque"), std::string::npos) << bad.error().Message();
}

TEST(Quote, EscapesLikeGoQuoting) {
  EXPECT_EQ(Quote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  // 0x01 has no short escape like \n, hence the hex form.
  EXPECT_EQ(Quote("\x01"), R"("\x01")");
  EXPECT_EQ(Quote("登录"), "\"登录\"");
}

}  // namespace
}  // namespace structpbs
