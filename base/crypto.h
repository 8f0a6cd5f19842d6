// Small cryptographic helpers over OpenSSL: HMAC-SHA256 and a comparison
// whose time does not depend on where two secrets differ.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The HMAC-SHA256 of `data` keyed with `key`, as 64 lower-case hex digits.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// Whether a and b hold the same bytes. Different lengths compare unequal at
// once (the length is not secret); equal lengths are compared in constant
// time.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace base
