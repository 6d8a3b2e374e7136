/*
 * Tests JSON reading and writing from four sides: member lookup through ObjectReader, slicing of
 * raw member text, escaped dumping, and records whose field list drives both Write and Decode. The
 * record tests bring their own types: Outer holds Inner values, and a JsonFields overload for each
 * lists its keys. Outer reads strictly and Inner leniently, so the two policies can be compared.
 * Both structs have equality, which lets a round trip compare whole records.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace gw::json {
namespace {

using ::gw::testing::ErrorHasMessage;
using gw::testing::IsOk;

TEST(Json, KeysMatchWithoutRegardToCaseExactFirst) {
  auto v = Parse(R"({"Lang":"en","lang":"fr-CA","MAX_JOBS":3,"other":1})").value();
  std::string lang;
  int max_jobs = 0;
  std::vector<std::string> missing = {"kept"};
  ObjectReader r(v);
  // Both "Lang" and "lang" would match without regard to case, but the exact spelling wins
  // although it comes second. "max_jobs" has no exact match and falls back to "MAX_JOBS". An
  // absent key leaves the variable's earlier value in place.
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
  // Null clears a vector but leaves a string untouched, as the next case shows.
  EXPECT_TRUE(b.empty());
  std::string s = "keep";
  ASSERT_THAT(ObjectReader(v).Field("b", s).Status(), IsOk());
  EXPECT_EQ(s, "keep");
  int d = 0;
  // A fraction is refused for an integer, not truncated to 1.
  EXPECT_FALSE(ObjectReader(v).Field("d", d).Status().has_value());
  std::uint8_t e = 0;
  // 300 is past the 255 that a std::uint8_t can hold, so it fails and does not wrap to 44.
  EXPECT_FALSE(ObjectReader(v).Field("e", e).Status().has_value());
  EXPECT_FALSE(Parse("{} x").has_value());
}

TEST(Json, RawMembersKeepBytes) {
  // The escaped quote followed by a brace sits inside a string, so a scan that ignored escapes
  // would end "Params" too early. The uneven spacing and the 1.50 would be lost if values were
  // parsed and written again.
  const std::string text = R"( { "id" : 7, "Params":{"b": 1.50, "a":"x\"}"} , "list":[1, {"k":[]}] ,"n":null} )";
  auto members = RawMembers(text);
  ASSERT_THAT(members, IsOk());
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ(FindRaw(*members, "params")->value, R"({"b": 1.50, "a":"x\"}"})");
  EXPECT_EQ(FindRaw(*members, "id")->value, "7");
  EXPECT_EQ(FindRaw(*members, "list")->value, R"([1, {"k":[]}])");
  EXPECT_EQ(FindRaw(*members, "n")->value, "null");
  // A null result means no such member, so callers must check before they dereference.
  EXPECT_EQ(FindRaw(*members, "none"), nullptr);
  EXPECT_FALSE(RawMembers("[1]").has_value());
  EXPECT_FALSE(RawMembers(R"({"a":)").has_value());
}

TEST(Json, DumpKeepsOrderAndEscapesHtml) {
  OrderedJson o;
  o["z"] = "<a&b>";
  o["a"] = 1;
  // Empty text, zero and false all count as empty here, so these three calls add no key.
  PutNonEmpty(o, "empty", std::string());
  PutNonEmpty(o, "zero", 0);
  PutNonEmpty(o, "no", false);
  PutNonEmpty(o, "yes", true);
  // "z" stays ahead of "a" because keys keep insertion order.
  EXPECT_EQ(Dump(o), R"({"z":"\u003ca\u0026b\u003e","a":1,"yes":true})");
  EXPECT_EQ(Dump(o, 2), "{\n  \"z\": \"\\u003ca\\u0026b\\u003e\",\n  \"a\": 1,\n  \"yes\": true\n}");
}

}  // namespace
}  // namespace gw::json

namespace gw::json {
namespace {

// ---- records declared once ----

struct Inner {
  std::string name;
  int n = 0;
  bool operator==(const Inner&) const = default;
};

enum class Colour { kRed, kBlue };

// A codec for a member whose text is not its C++ value.
struct ColourText {
  static OrderedJson Write(Colour c) { return c == Colour::kRed ? "red" : "blue"; }
  static Result<void> Read(const Json& v, Colour& out) {
    // Null succeeds without touching out, so the field keeps the value it had.
    if (v.is_null()) return Ok();
    std::string text;
    GW_TRY(Decode(v, text));
    // Refused before out is assigned, so an unknown text never changes the colour.
    if (text != "red" && text != "blue") return Error("unknown colour \"" + text + "\"");
    out = text == "red" ? Colour::kRed : Colour::kBlue;
    return Ok();
  }
};

struct Outer {
  std::string id;
  std::vector<Inner> items;        // null when empty
  std::vector<std::string> tags;   // left out when empty
  std::optional<Inner> extra;      // left out when absent
  std::map<std::string, int> counts;
  Colour colour = Colour::kRed;
  std::int64_t size = 0;
  bool operator==(const Outer&) const = default;
};

// The unnamed pointer only selects the overload by type; its value is not used.
constexpr auto JsonFields(const Inner*) {
  return Record<Inner>(Reading::Lenient, Field("name", &Inner::name), Field("n", &Inner::n, IfEmpty::Omit));
}

constexpr auto JsonFields(const Outer*) {
  // The order of this list is the order of the keys in the output. Fields without an IfEmpty rule
  // are written even when empty.
  return Record<Outer>(Reading::Strict, Field("id", &Outer::id), Field("items", &Outer::items, IfEmpty::Null),
                       Field("tags", &Outer::tags, IfEmpty::Omit), Field("extra", &Outer::extra, IfEmpty::Omit),
                       Field("counts", &Outer::counts), FieldWith<ColourText>("colour", &Outer::colour),
                       Field("size", &Outer::size));
}

TEST(JsonRecord, WritesInListOrderWithTheEmptyRulesAndReadsBack) {
  const Outer empty;
  // "tags" and "extra" are gone, "items" is null, and "counts" has no rule and so stays as an
  // empty object.
  EXPECT_EQ(Dump(Write(empty)), R"({"id":"","items":null,"counts":{},"colour":"red","size":0})");

  // The second item has n = 0, so its "n" is left out. 1LL << 40 is 1099511627776, too large for
  // 32 bits.
  const Outer full{"a", {{"x", 1}, {"y", 0}}, {"t"}, Inner{"e", 2}, {{"k", 3}}, Colour::kBlue, 1LL << 40};
  const std::string text = Dump(Write(full));
  EXPECT_EQ(text,
            R"({"id":"a","items":[{"name":"x","n":1},{"name":"y"}],"tags":["t"],"extra":{"name":"e","n":2},)"
            R"("counts":{"k":3},"colour":"blue","size":1099511627776})");
  // The null and the left-out keys of the empty record must read back as empty values for the
  // comparison to hold.
  for (const Outer& record : {empty, full}) {
    Outer back;
    ASSERT_THAT(Decode(*Parse(Dump(Write(record))), back), IsOk());
    EXPECT_EQ(back, record);
  }
}

TEST(JsonRecord, ReadingFollowsTheRecordsRules) {
  // Keys in any letter case; unknown members ignored; null reads as nothing.
  Outer o;
  ASSERT_THAT(Decode(*Parse(R"({"ID":"b","Colour":"blue","zzz":1,"size":null})"), o), IsOk());
  EXPECT_EQ(o.id, "b");
  EXPECT_EQ(o.colour, Colour::kBlue);

  // Strict: the first wrongly typed member ends the reading.
  Outer strict;
  auto r = Decode(*Parse(R"({"id":1,"size":5})"), strict);
  ASSERT_THAT(r, ErrorHasMessage("json: field \"id\": json: cannot unmarshal number into string"));
  // "size" comes after "id" in the field list, so its 5 is never stored.
  EXPECT_EQ(strict.size, 0);

  // A codec's own error is named with its key.
  auto bad_colour = Decode(*Parse(R"({"colour":"green"})"), strict);
  ASSERT_THAT(bad_colour, ErrorHasMessage("json: field \"colour\": unknown colour \"green\""));

  // Lenient: every member that decodes is read, the first failure reported.
  Inner lenient;
  auto l = Decode(*Parse(R"({"name":5,"n":7})"), lenient);
  ASSERT_THAT(l, ErrorHasMessage(::testing::HasSubstr("\"name\"")));
  // "name" fails first, yet reading goes on and n is still set.
  EXPECT_EQ(lenient.n, 7);

  Inner not_object;
  EXPECT_EQ(Decode(*Parse("[1]"), not_object).error().message(), "json: cannot unmarshal array into object");
}

}  // namespace
}  // namespace gw::json
