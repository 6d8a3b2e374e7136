#include "core/json.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace gw::json {
namespace {

using gw::testing::IsOk;

TEST(Json, KeysMatchWithoutRegardToCaseExactFirst) {
  auto v = Parse(R"({"Lang":"en","lang":"fr-CA","MAX_JOBS":3,"other":1})").value();
  std::string lang;
  int max_jobs = 0;
  std::vector<std::string> missing = {"kept"};
  ObjectReader r(v);
  r.Field("lang", lang).Field("max_jobs", max_jobs).Field("absent", missing);
  ASSERT_THAT(r.Status(), IsOk());
  EXPECT_EQ(lang, "fr-CA");
  EXPECT_EQ(max_jobs, 3);
  EXPECT_EQ(missing, std::vector<std::string>{"kept"});
}

TEST(Json, WrongTypesAndNullsAndRanges) {
  auto v = Parse(R"({"a":"x","b":null,"c":[1,2],"d":1.5,"e":300})").value();
  int a = 0;
  EXPECT_FALSE(ObjectReader(v).Field("a", a).Status().has_value());
  std::vector<int> b = {1};
  ASSERT_THAT(ObjectReader(v).Field("b", b).Status(), IsOk());
  EXPECT_TRUE(b.empty());
  std::string s = "keep";
  ASSERT_THAT(ObjectReader(v).Field("b", s).Status(), IsOk());
  EXPECT_EQ(s, "keep");
  int d = 0;
  EXPECT_FALSE(ObjectReader(v).Field("d", d).Status().has_value());
  std::uint8_t e = 0;
  EXPECT_FALSE(ObjectReader(v).Field("e", e).Status().has_value());
  EXPECT_FALSE(Parse("{} x").has_value());
}

TEST(Json, RawMembersKeepBytes) {
  const std::string text = R"( { "id" : 7, "Params":{"b": 1.50, "a":"x\"}"} , "list":[1, {"k":[]}] ,"n":null} )";
  auto members = RawMembers(text);
  ASSERT_THAT(members, IsOk());
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ(FindRaw(*members, "params")->value, R"({"b": 1.50, "a":"x\"}"})");
  EXPECT_EQ(FindRaw(*members, "id")->value, "7");
  EXPECT_EQ(FindRaw(*members, "list")->value, R"([1, {"k":[]}])");
  EXPECT_EQ(FindRaw(*members, "n")->value, "null");
  EXPECT_EQ(FindRaw(*members, "none"), nullptr);
  EXPECT_FALSE(RawMembers("[1]").has_value());
  EXPECT_FALSE(RawMembers(R"({"a":)").has_value());
}

TEST(Json, DumpKeepsOrderAndEscapesHtml) {
  OrderedJson o;
  o["z"] = "<a&b>";
  o["a"] = 1;
  PutNonEmpty(o, "empty", std::string());
  PutNonEmpty(o, "zero", 0);
  PutNonEmpty(o, "no", false);
  PutNonEmpty(o, "yes", true);
  EXPECT_EQ(Dump(o), R"({"z":"\u003ca\u0026b\u003e","a":1,"yes":true})");
  EXPECT_EQ(Dump(o, 2), "{\n  \"z\": \"\\u003ca\\u0026b\\u003e\",\n  \"a\": 1,\n  \"yes\": true\n}");
}

}  // namespace
}  // namespace gw::json
