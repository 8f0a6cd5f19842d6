// Byte encodings for the wire: standard Base64 with padding, and the
// escaping of a URL query value (application/x-www-form-urlencoded: a space
// becomes "+", everything but letters, digits and "-_.~" becomes %XX).
// Decoding of escapes lives in base/http_parser.h (PercentDecode).
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view data);
std::string QueryEscape(std::string_view s);

}  // namespace base
