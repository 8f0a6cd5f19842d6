// Byte encodings for the wire: lower-case hex, standard Base64 with padding, and the
// escaping of a URL query value (application/x-www-form-urlencoded: a space
// becomes "+", everything but letters, digits and "-_.~" becomes %XX).
// Decoding of escapes lives in base/http_parser.h (PercentDecode).
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Two lower-case hex digits for each byte.
std::string HexEncode(std::string_view data);
std::string Base64Encode(std::string_view data);
// Standard Base64 with padding; a stray character or a bad length fails
// with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);
std::string QueryEscape(std::string_view s);

}  // namespace base
