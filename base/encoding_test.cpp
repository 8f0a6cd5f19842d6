/*
 * Runs tables of inputs through the encoders and the Base64 decoder. Valid Base64 is checked in
 * both directions, and malformed text by its exact message, offset included.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(EncodingTest, Base64) {
  // The last input gives its length of 2, because a view built from the bare literal would end at
  // the leading NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {{"\0\xff", 2}, "AP8="}};
  for (auto [in, want] : cases) {
    EXPECT_EQ(Base64Encode(in), want);
    auto back = Base64Decode(want);
    ASSERT_TRUE(back) << want << ": " << back.error().Message();
    EXPECT_EQ(*back, in);
  }
}

TEST(EncodingTest, Base64DecodeRefusesMalformed) {
  // The offset is where decoding stopped: "Zg" reports 2, the end of the text where padding is
  // due, and "Zm 9v" reports the space, which is not skipped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zg==Zm9v", "illegal base64 data at input byte 4"},
      {"Zg=a", "illegal base64 data at input byte 3"},
      {"Zm 9v", "illegal base64 data at input byte 2"}};
  for (auto [in, want] : cases) {
    auto got = Base64Decode(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Message(), want) << in;
  }
}

TEST(EncodingTest, QueryEscape) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a b", "a+b"}, {"c++ & go", "c%2B%2B+%26+go"}, {"-_.~az09", "-_.~az09"},
      {"ü", "%C3%BC"}, {"a=b/c?", "a%3Db%2Fc%3F"}};
  for (auto [in, want] : cases) EXPECT_EQ(QueryEscape(in), want);
}

}  // namespace
}  // namespace base
