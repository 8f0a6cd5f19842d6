/*
 * Checks the text the JSON writer produces, then lookup in parsed values and the errors of a
 * failed parse. Written strings are also decoded again with JsonDecodeString, so writer and reader
 * are held to the same escapes. The expected texts are exact, so a change in escaping, number
 * form, key order or indentation shows up here.
 */
#include "base/json_value.h"

#include <random>

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/utf8.h"

namespace base {
namespace {

TEST(JsonWrite, TextForm) {
  struct Case {
    Json value;
    std::string compact;
  };
  std::vector<Case> cases = {
      {Json("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
      {Json("q\"\\\n\r\t\b\f\x01\x1f"), R"("q\"\\\n\r\t\b\f\u0001\u001f")"},
      {Json("\xe2\x80\xa8x\xe2\x80\xa9"), R"("\u2028x\u2029")"},
      {Json(std::string("ok\xff\xfe") + "中"), "\"ok\\ufffd\\ufffd中\""},
      {Json(1.0), "1"},
      {Json(1.5), "1.5"},
      {Json(0.1), "0.1"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(0.000001), "0.000001"},
      {Json(-42), "-42"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(nullptr), "null"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonWrite(c.value), c.compact) << c.compact;
}

// Each piece and its escaped form, placed at every offset around the
// eight-byte blocks the escaper takes, alone and packed densely: the text is
// the pieces' forms in order, and decodes back to the input made valid.
TEST(JsonAppendString, EveryPieceAtEveryOffset) {
  struct Piece {
    std::string raw, escaped;
  };
  const std::vector<Piece> pieces = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\t", "\\t"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\x7f", "\x7f"},
      {"/", "/"},
      {"é", "é"},
      {"中", "中"},
      {"😀", "😀"},
      {"\xff", "\\ufffd"},
      {"\xe4\xb8", "\\ufffd\\ufffd"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"中\xe2\x80\xa9é", "中\\u2029é"},
      {"é\xed\xa0\x80", "é\\ufffd\\ufffd\\ufffd"},
      {"中文字符串，逗号和句号。引号「」以及更多的中文字符", "中文字符串，逗号和句号。引号「」以及更多的中文字符"},
      {std::string(1, '\0'), "\\u0000"},
  };
  auto check = [](const std::vector<const Piece*>& parts, size_t pad) {
    std::string raw(pad, 'x'), want = "\"" + std::string(pad, 'x');
    for (const Piece* p : parts) {
      // The plain bytes end a truncated sequence such as E4 B8 and shift the offset at which the
      // next piece starts.
      raw += p->raw + "yz";
      want += p->escaped + "yz";
    }
    want += '"';
    // The bracket shows that the writer appends. It also moves the string's body to index 2, where
    // the decoding below starts.
    std::string got = "[";
    JsonAppendString(got, raw);
    ASSERT_EQ(got, "[" + want) << raw;
    std::string back;
    auto r = JsonDecodeString(got, 2, &back, JsonMode::kLenient);
    ASSERT_EQ(r.fault, JsonFault::kNone) << raw;
    // Invalid bytes were replaced when written, so the raw input itself would not compare equal.
    ASSERT_EQ(back, ToValidUTF8(raw)) << raw;
  };
  for (size_t pad = 0; pad < 17; pad++) {
    for (const Piece& p : pieces) check({&p}, pad);
  }
  // The fixed seed builds the same 300 mixtures in each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int i = 0; i < 300; i++) {
    std::vector<const Piece*> parts;
    for (int k = static_cast<int>(rng() % 40); k > 0; k--)
      parts.push_back(&pieces[rng() % pieces.size()]);
    check(parts, rng() % 9);
  }
}

TEST(JsonWrite, KeysKeepInsertionOrderAndMapsSort) {
  Json record;
  record["zeta"] = 1;
  record["alpha"] = 2;
  EXPECT_EQ(JsonWrite(record), R"({"zeta":1,"alpha":2})");
  // A default nlohmann::json object holds its keys sorted, so the order is already a, b before the
  // conversion to Json.
  nlohmann::json map = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(JsonWrite(Json(map)), R"({"a":2,"b":1})");
}

TEST(JsonWrite, IndentedForms) {
  Json v;
  v["providers"] = Json::object();
  v["list"] = {1, "x"};
  v["empty"] = Json::array();
  v["obj"] = {{"k", true}};
  EXPECT_EQ(JsonWrite(v, 2),
            "{\n  \"providers\": {},\n  \"list\": [\n    1,\n    \"x\"\n  ],\n  \"empty\": [],\n"
            "  \"obj\": {\n    \"k\": true\n  }\n}");
  EXPECT_EQ(JsonWrite(Json{{"a", {1}}}, 1), "{\n \"a\": [\n  1\n ]\n}");
}

TEST(JsonRead, FindIsExactThenCaseInsensitive) {
  auto v = JsonParse(R"({"Base_URL":"x","base_url":"y","MODELS":["a"],"n":3,"f":1.5})");
  ASSERT_TRUE(v);
  // Base_URL comes first and matches when case is ignored, so getting "y" proves that the exact
  // match wins.
  EXPECT_EQ(JsonFind(*v, "base_url")->get<std::string>(), "y");
  std::vector<std::string> models;
  ASSERT_TRUE(JsonGet(*v, "models", models));
  EXPECT_EQ(models, std::vector<std::string>{"a"});
  int n = 0;
  ASSERT_TRUE(JsonGet(*v, "N", n));
  EXPECT_EQ(n, 3);
  std::string missing = "keep";
  // An absent key counts as success and leaves the target alone, so a default set beforehand
  // survives; a value of the wrong type, tried below, returns false.
  ASSERT_TRUE(JsonGet(*v, "nothing", missing));
  EXPECT_EQ(missing, "keep");
  EXPECT_FALSE(JsonGet(*v, "f", n));
  EXPECT_FALSE(JsonGet(*v, "n", missing));
}

TEST(JsonRead, ParseErrorsAreValues) {
  auto v = JsonParse("{\"a\":");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("parse error"), std::string::npos);
  // An unterminated string does not bring the rest of the text along.
  v = JsonParse("{\"a\":\"" + std::string(1 << 20, 'x'));
  ASSERT_FALSE(v);
  // The megabyte of input must be cut in the message, with "..." marking the cut. The failure
  // output is shortened too.
  EXPECT_LT(v.error().Message().size(), 300u) << v.error().Message().substr(0, 300);
  EXPECT_NE(v.error().Message().find("xxx...'"), std::string::npos) << v.error().Message();
}

}  // namespace
}  // namespace base
