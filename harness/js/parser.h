// Parser of the script language: a recursive-descent parser over Lex's
// tokens building a Program. The first error stops parsing; no partial tree
// is returned. Errors read "js: line %d: %s". Pure functions; safe from any
// thread. Nesting deeper than the engine can walk safely is refused with an
// ordinary syntax error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "harness/js/ast.h"
#include "harness/js/lexer.h"

namespace qx::js {

// Deepest nesting of blocks and expressions the parser accepts.
inline constexpr int kMaxNesting = 400;
// Tallest expression tree (long operator chains) the parser accepts.
inline constexpr int kMaxHeight = 1000;

[[nodiscard]] base::Result<Program> Parse(std::string_view src);

struct TemplateParts {
  std::vector<std::string> quasis;  // literal pieces, one more than exprs
  std::vector<std::string> exprs;   // source texts of the embedded expressions
};

// Splits a template's raw body into its literal pieces (escapes decoded) and
// the source texts of its embedded expressions.
[[nodiscard]] base::Result<TemplateParts> SplitTemplate(std::string_view raw);

}  // namespace qx::js
