// SharedText: an immutable text whose copies share one buffer.
//
// A long text held in several places (a message in the agent's history and
// the chat block that shows it, the copies of a history taken to build a
// request) costs its bytes once. It reads like a const std::string: it
// converts to `const std::string&` and `std::string_view`, and the read
// members of std::string are forwarded. Assigning or appending makes a new
// buffer; a buffer is never changed once shared, so copies may be read on
// any thread while others are replaced.
#pragma once

#include <fmt/core.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string s) { Set(std::move(s)); }  // NOLINT: reads as a string
  SharedText(std::string_view s) { Set(std::string(s)); }  // NOLINT
  SharedText(const char* s) { Set(std::string(s)); }  // NOLINT
  // Shares `buf` (null is the empty text).
  explicit SharedText(std::shared_ptr<const std::string> buf) : buf_(std::move(buf)) {}

  SharedText& operator=(std::string s) {
    Set(std::move(s));
    return *this;
  }
  SharedText& operator=(std::string_view s) { return *this = std::string(s); }
  SharedText& operator=(const char* s) { return *this = std::string(s); }

  const std::string& str() const { return buf_ ? *buf_ : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }  // NOLINT
  // The buffer, for another holder to share (null when empty).
  const std::shared_ptr<const std::string>& Buffer() const { return buf_; }

  bool empty() const { return str().empty(); }
  size_t size() const { return str().size(); }
  size_t length() const { return str().size(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }
  char operator[](size_t i) const { return str()[i]; }
  char front() const { return str().front(); }
  char back() const { return str().back(); }
  template <class... A>
  size_t find(A&&... a) const {
    return str().find(std::forward<A>(a)...);
  }
  template <class... A>
  size_t rfind(A&&... a) const {
    return str().rfind(std::forward<A>(a)...);
  }
  template <class... A>
  std::string substr(A&&... a) const {
    return str().substr(std::forward<A>(a)...);
  }
  template <class A>
  bool starts_with(A&& a) const {
    return std::string_view(str()).starts_with(std::forward<A>(a));
  }
  template <class A>
  bool ends_with(A&& a) const {
    return std::string_view(str()).ends_with(std::forward<A>(a));
  }
  void clear() { buf_.reset(); }
  // Copies into a new buffer: meant for building a text once, not for
  // appending piece by piece.
  SharedText& operator+=(std::string_view s) {
    std::string t;
    t.reserve(size() + s.size());
    t.append(str()).append(s);
    return *this = std::move(t);
  }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend std::string operator+(const SharedText& a, std::string_view b) {
    std::string t(a.str());
    t.append(b);
    return t;
  }
  friend std::string operator+(std::string_view a, const SharedText& b) {
    std::string t(a);
    t.append(b.str());
    return t;
  }
  friend std::string operator+(const std::string& a, const SharedText& b) { return a + b.str(); }
  friend std::string operator+(const SharedText& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const char* a, const SharedText& b) { return a + b.str(); }
  friend std::string operator+(const SharedText& a, const char* b) { return a.str() + b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.str(); }

 private:
  void Set(std::string s) {
    if (s.empty()) {
      buf_.reset();
      return;
    }
    // A text grown piece by piece (a streamed answer) may have up to twice
    // its size allocated; kept for as long as any copy lives, it is cut to
    // its size once here.
    if (s.capacity() - s.size() > s.size() / 8 + 32) s.shrink_to_fit();
    buf_ = std::make_shared<const std::string>(std::move(s));
  }
  static const std::string& Empty() {
    static const std::string kEmpty;
    return kEmpty;
  }

  std::shared_ptr<const std::string> buf_;
};

}  // namespace base

template <>
struct fmt::formatter<base::SharedText> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::SharedText& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(t.str()), ctx);
  }
};
