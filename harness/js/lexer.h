// Lexer of the script language: source text to tokens with line numbers.
//
// The language is a small, strict subset of JavaScript used by workflow
// scripts. Lex decodes the source as UTF-8 code points (an invalid byte reads
// as U+FFFD) and stops at the first error, whose text is
// "js: line %d: %s". Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qx::js {

enum class TokType : int {
  kEOF = 0,
  kNumber = 1,
  kString = 2,
  kTemplate = 3,
  kIdent = 4,
  kPunct = 5,
  kKeyword = 6,
};

struct Tok {
  TokType type = TokType::kEOF;
  // The token's text; for strings the decoded value, for templates the raw
  // body between the backticks.
  std::string val;
  int line = 1;  // where the token starts, 1-based
};

// The 25 reserved words ("in" is reserved but means nothing).
inline constexpr std::string_view kKeywords[] = {
    "const", "let",      "var",   "function", "return", "if",        "else",  "for",   "while",
    "break", "continue", "true",  "false",    "null",   "undefined", "async", "await", "new",
    "throw", "try",      "catch", "finally",  "typeof", "of",        "in",
};

// Punctuators in the order they are tried; the first that matches wins.
inline constexpr std::string_view kPunctuators[] = {
    "===", "!==", "**", "=>", "==", "!=", "<=", ">=", "&&", "||", "??", "?.", "+=", "-=",
    "*=",  "/=",  "++", "--", "(",  ")",  "[",  "]",  "{",  "}",  ",",  ";",  ":",  "?",
    ".",   "+",   "-",  "*",  "/",  "%",  "!",  "<",  ">",  "=",  "&",  "|",  "^",  "~",
};

bool IsKeyword(std::string_view word);

// The whole token list, ending with an end token, or the first error.
[[nodiscard]] base::Result<std::vector<Tok>> Lex(std::string_view src);

// "js: line %d: %s".
base::Error SyntaxError(int line, std::string_view msg);

}  // namespace qx::js
