/*
 * Exercises error chains from wrapping to lookup and redaction. The tests build chains of several
 * links and check both the text of single links and what Is and As still find through them. The
 * last test covers Result and errno texts.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct StatusPayload : ErrorPayload {
  explicit StatusPayload(int s) : status(s) {}
  int status;
};

TEST(Error, WrapChainsTextAndKeepsCauses) {
  Error root("connection refused");
  Error mid = Wrap(root, "llm");
  // WrapWithText adds no prefix of its own, so the text has to include the cause's message here.
  Error top = WrapWithText(mid, "加载配置: " + mid.Message());
  EXPECT_EQ(mid.Message(), "llm: connection refused");
  EXPECT_EQ(top.Message(), "加载配置: llm: connection refused");
  EXPECT_TRUE(Is(top, root));
  EXPECT_FALSE(Is(root, top));
  // Same text is not the same error: sentinels compare by identity.
  EXPECT_FALSE(Is(Error("context canceled"), kCanceled));
  EXPECT_TRUE(Is(Wrap(kCanceled, "x"), kCanceled));
}

TEST(Error, AsFindsPayloadAnywhereInChain) {
  Error e("status 429", std::make_shared<StatusPayload>(429));
  // The payload sits two links down, and neither Wrap copies it upwards, so As has to follow the
  // causes.
  Error wrapped = Wrap(Wrap(e, "a"), "b");
  auto* p = As<StatusPayload>(wrapped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 429);
  EXPECT_EQ(As<StatusPayload>(Error("plain")), nullptr);
}

TEST(Error, RedactRewritesEveryLinkAndKeepsSentinelsAndPayloads) {
  Error api("api error 401: bad key sk-1", std::make_shared<StatusPayload>(401));
  // "call api" hides the text of its cause, so the secret in "sk-1 gone" can only be found by
  // visiting that link.
  Error top = Wrap(WrapWithText(Wrap(kCanceled, "sk-1 gone"), "call api"), "llm");
  top = Wrap(WrapWithPayload(top, "x sk-1: " + top.Message(), nullptr), "y");
  Error r = Redact(top, "sk-1", "[redacted]");
  EXPECT_EQ(r.Message(), "y: x [redacted]: llm: call api");
  // Four steps down from "y" pass "x", "llm" and "call api" and end at the link wrapped around
  // kCanceled.
  EXPECT_EQ(r.Cause()->Cause()->Cause()->Cause()->Message(), "[redacted] gone: context canceled");
  EXPECT_TRUE(Is(r, kCanceled));

  Error a = Redact(Wrap(api, "stream"), "sk-1", "[redacted]");
  EXPECT_EQ(a.Message(), "stream: api error 401: bad key [redacted]");
  ASSERT_NE(As<StatusPayload>(a), nullptr);
  EXPECT_EQ(As<StatusPayload>(a)->status, 401);

  // Nothing to redact: the very same chain.
  EXPECT_TRUE(Redact(top, "absent", "x").SameAs(top));
  // An empty secret returns the chain as it is.
  EXPECT_TRUE(Redact(top, "", "x").SameAs(top));
}

TEST(Error, ResultCarriesErrors) {
  auto f = [](bool ok) -> Result<int> {
    if (ok) return 7;
    return Fail("bad");
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().Message(), "bad");
  EXPECT_EQ(ErrnoError("open /x", ENOENT).Message(), "open /x: No such file or directory");
}

}  // namespace
}  // namespace base
