// Errors as values.
//
// An Error is an immutable, cheaply copied chain: each link has its full
// message text ("llm: connection refused") and a pointer to its cause. Wrap
// adds a link; Is walks the chain looking for a sentinel; As finds a typed
// payload anywhere in the chain. Errors are safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace base {

// Extra data a link can carry (for example an HTTP status). Subclass it and
// find it again with As<T>.
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  // An empty error: no message, no cause. Only sentinels compare by identity.
  Error() = default;
  explicit Error(std::string message);
  Error(std::string message, std::shared_ptr<const ErrorPayload> payload);

  // The full text of this link, causes included ("llm: <cause>").
  const std::string& Message() const;
  const char* what() const { return Message().c_str(); }

  // The next link of the chain, or nullptr.
  const Error* Cause() const;
  const ErrorPayload* Payload() const;

  // Same link (not just the same text). Sentinels are compared this way.
  bool SameAs(const Error& other) const { return node_ == other.node_; }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  struct Node;
  friend Error Wrap(const Error& cause, std::string_view prefix);
  friend Error WrapWithText(const Error& cause, std::string text);
  friend Error WrapWithPayload(const Error& cause, std::string text,
                               std::shared_ptr<const ErrorPayload> payload);
  friend Error Redact(const Error& err, std::string_view secret, std::string_view replacement);
  std::shared_ptr<const Node> node_;
};

// "prefix: <cause text>", keeping the cause for Is and As.
Error Wrap(const Error& cause, std::string_view prefix);
// A link with the given full text (for formats like "read %s: %w" where the
// caller has composed the text) that keeps `cause` in the chain.
Error WrapWithText(const Error& cause, std::string text);
Error WrapWithPayload(const Error& cause, std::string text,
                      std::shared_ptr<const ErrorPayload> payload);

// The same chain with every occurrence of `secret` in its texts replaced.
// Links that do not contain it are kept as they are, so sentinels still
// match with Is; rebuilt links keep their payloads (which the caller must
// have kept free of the secret itself).
Error Redact(const Error& err, std::string_view secret, std::string_view replacement);

// True when `target` (a sentinel) is `err` or one of its causes.
bool Is(const Error& err, const Error& target);

template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (auto* p = dynamic_cast<const T*>(e->Payload())) return p;
  }
  return nullptr;
}

// Sentinels. Their texts are matched by callers and must not change.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"
extern const Error kEOF;               // "EOF"

// A value or the Error that stopped it. [[nodiscard]] sits on the type so no
// fallible function can forget it: dropping a Result is a compile warning.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result(const tl::expected<T, Error>& other) : tl::expected<T, Error>(other) {}
  Result(tl::expected<T, Error>&& other) : tl::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

// An Error from errno (strerror text), for example "open /x: No such file or directory".
Error ErrnoError(std::string_view what, int err);

}  // namespace base
