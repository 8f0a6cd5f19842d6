/*
 * Builds and walks chains of immutable, shared nodes. Each wrapping function ends in
 * WrapWithPayload, which makes a new node holding a copy of the cause, so existing links are never
 * changed. Is compares node pointers down the chain, and Redact rebuilds only the links it has to,
 * which keeps the others recognisable to Is.
 */
#include "base/error.h"

#include <cstring>

#include "base/strings.h"

namespace base {

struct Error::Node {
  std::string message;
  Error cause;
  std::shared_ptr<const ErrorPayload> payload;
};

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), Error(), nullptr})) {}

Error::Error(std::string message, std::shared_ptr<const ErrorPayload> payload)
    : node_(std::make_shared<const Node>(Node{std::move(message), Error(), std::move(payload)})) {}

const std::string& Error::Message() const {
  // Message returns a reference, so an empty error needs a string that outlives the call.
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

const Error* Error::Cause() const {
  // An empty cause is reported as nullptr, which is what ends the loops in Is and As.
  if (!node_ || !node_->cause) return nullptr;
  return &node_->cause;
}

const ErrorPayload* Error::Payload() const { return node_ ? node_->payload.get() : nullptr; }

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.Message();
  return WrapWithText(cause, std::move(text));
}

Error WrapWithText(const Error& cause, std::string text) {
  return WrapWithPayload(cause, std::move(text), nullptr);
}

Error WrapWithPayload(const Error& cause, std::string text,
                      std::shared_ptr<const ErrorPayload> payload) {
  Error e;
  e.node_ =
      std::make_shared<const Error::Node>(Error::Node{std::move(text), cause, std::move(payload)});
  return e;
}

Error Redact(const Error& err, std::string_view secret, std::string_view replacement) {
  if (!err || secret.empty()) return err;
  // A link's text need not hold its cause's (WrapWithText), so every link
  // is looked at.
  Error cause = Redact(err.node_->cause, secret, replacement);
  bool own = err.Message().find(secret) != std::string::npos;
  // Returning err itself keeps its identity. A link without the secret is still rebuilt when its
  // cause was, because its node must point to the new cause.
  if (!own && cause.SameAs(err.node_->cause)) return err;
  return WrapWithPayload(cause,
                         own ? ReplaceAll(err.Message(), secret, replacement) : err.Message(),
                         err.node_->payload);
}

bool Is(const Error& err, const Error& target) {
  // The walk starts at err itself, so two empty errors match: both node pointers are null.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

const Error kCanceled("context canceled");
const Error kDeadlineExceeded("context deadline exceeded");
const Error kEOF("EOF");

Error ErrnoError(std::string_view what, int err) {
  std::string text(what);
  // An empty `what` leaves just the strerror text, with no leading ": ".
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return Error(std::move(text));
}

}  // namespace base
