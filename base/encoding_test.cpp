#include "base/encoding.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(EncodingTest, Base64) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {{"\0\xff", 2}, "AP8="}};
  for (auto [in, want] : cases) EXPECT_EQ(Base64Encode(in), want);
}

TEST(EncodingTest, QueryEscape) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a b", "a+b"}, {"c++ & go", "c%2B%2B+%26+go"}, {"-_.~az09", "-_.~az09"},
      {"ü", "%C3%BC"}, {"a=b/c?", "a%3Db%2Fc%3F"}};
  for (auto [in, want] : cases) EXPECT_EQ(QueryEscape(in), want);
}

}  // namespace
}  // namespace base
