/*
 * Checks the HMAC helper against fixed digests and the comparison against a table of pairs,
 * including ones that differ only in length.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Crypto, HmacSha256KnownVectors) {
  // RFC 4231 test case 2 and an empty key over an empty message.
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Zero lengths for both key and message still give a full 64-digit digest.
  EXPECT_EQ(HmacSha256Hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, ConstantTimeEqual) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},        {"Bearer x", "Bearer x", true}, {"Bearer x", "Bearer x ", false},
      {"Bearer x", "Bearer y", false}, {"abc", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace base
