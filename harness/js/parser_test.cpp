/*
 * Checks the parser through the text of the trees it builds and the exact messages it gives.
 * Expression cases go through ParseExpr, which calls Parse and hands the single resulting
 * expression to Show, so a whole tree is compared as one string. Statement tests cast the nodes of
 * a parsed program and look at their fields directly. Error tests compare complete messages, line
 * number included, and the nesting test feeds sources far beyond the limits in parser.h.
 * SplitTemplate is also tested on its own, without Parse around it.
 */
#include "harness/js/parser.h"

#include <gtest/gtest.h>

namespace qx::js {
namespace {

// A compact rendering of expressions to check the tree's shape.
std::string Show(const Expr* e);

// Puts a space before each element, not between them, so an empty list adds nothing and callers
// need no separator logic. For [1 2, 3] it returns " 1 2 3", which the array case closes to "[ 1 2
// 3 ]".
std::string ShowList(const std::vector<ExprPtr>& v) {
  std::string out;
  for (const auto& e : v) out += " " + Show(e.get());
  return out;
}

// Writes operators in prefix form with explicit parentheses, so grouping is visible without
// knowing precedence: a == b < c gives "(== a (< b c))". Recurses once per tree level, directly or
// through ShowList, so it relies on the parser's height limit. Each cast relies on kind naming the
// node's real type.
std::string Show(const Expr* e) {
  switch (e->kind) {
    case ExprKind::kNumLit: {
      double v = static_cast<const NumLit*>(e)->v;
      // Whole values print without a fraction, so 1 gives "1"; others take std::to_string's six
      // decimals, so 0.5 would give "0.500000".
      return v == static_cast<long long>(v) ? std::to_string(static_cast<long long>(v))
                                            : std::to_string(v);
    }
    case ExprKind::kStrLit:
      // The quotes keep the string 'a' apart from the identifier a in the output.
      return "'" + static_cast<const StrLit*>(e)->v + "'";
    case ExprKind::kBoolLit:
      return static_cast<const BoolLit*>(e)->v ? "true" : "false";
    case ExprKind::kNullLit:
      return "null";
    case ExprKind::kIdent:
      return static_cast<const Ident*>(e)->name;
    case ExprKind::kTemplateLit: {
      auto* t = static_cast<const TemplateLit*>(e);
      std::string out = "(tpl";
      // All literal pieces come first and the expressions after them, not interleaved as in the
      // source: `a${x}b${y}c` gives "(tpl 'a' 'b' 'c' x y)".
      for (const auto& q : t->quasis) out += " '" + q + "'";
      return out + ShowList(t->exprs) + ")";
    }
    case ExprKind::kArrayLit:
      return "[" + ShowList(static_cast<const ArrayLit*>(e)->elems) + " ]";
    case ExprKind::kObjectLit: {
      auto* o = static_cast<const ObjectLit*>(e);
      std::string out = "{";
      // keys and vals are parallel vectors; the key at i belongs to the value at i.
      for (size_t i = 0; i < o->keys.size(); i++)
        out += " " + o->keys[i] + ":" + Show(o->vals[i].get());
      return out + " }";
    }
    case ExprKind::kArrowFn: {
      auto* f = static_cast<const ArrowFn*>(e);
      std::string out = f->async ? "(async-fn" : "(fn";
      for (const auto& p : f->params) out += " " + p;
      // A set expr means an expression body. Otherwise only the number of body statements is
      // shown, so a test on a block body proves its length and not its content. Function
      // expressions arrive here too: (function (a) { }) gives "(fn a {0})".
      if (f->expr) return out + " => " + Show(f->expr.get()) + ")";
      return out + " {" + std::to_string(f->body.size()) + "})";
    }
    case ExprKind::kUnary: {
      auto* u = static_cast<const UnaryExpr*>(e);
      return "(" + u->op + " " + Show(u->x.get()) + ")";
    }
    case ExprKind::kBinary: {
      auto* b = static_cast<const BinaryExpr*>(e);
      return "(" + b->op + " " + Show(b->l.get()) + " " + Show(b->r.get()) + ")";
    }
    case ExprKind::kLogical: {
      auto* b = static_cast<const LogicalExpr*>(e);
      // The L prefix shows that the parser built a LogicalExpr and not a BinaryExpr; the operator
      // text alone would not reveal a mix-up.
      return "(L" + b->op + " " + Show(b->l.get()) + " " + Show(b->r.get()) + ")";
    }
    case ExprKind::kCond: {
      auto* c = static_cast<const CondExpr*>(e);
      return "(? " + Show(c->cond.get()) + " " + Show(c->then.get()) + " " + Show(c->els.get()) +
             ")";
    }
    case ExprKind::kAssign: {
      auto* a = static_cast<const AssignExpr*>(e);
      // The target is a plain name rather than a subtree, which matches the parser's refusal of
      // a.b = 1 and a[0] += 1.
      return "(" + a->op + " " + a->name + " " + Show(a->x.get()) + ")";
    }
    case ExprKind::kMember: {
      auto* m = static_cast<const MemberExpr*>(e);
      return "(" + std::string(m->opt ? "?." : ".") + " " + Show(m->obj.get()) + " " + m->prop +
             ")";
    }
    case ExprKind::kIndex: {
      auto* i = static_cast<const IndexExpr*>(e);
      return "([] " + Show(i->obj.get()) + " " + Show(i->idx.get()) + ")";
    }
    case ExprKind::kCall: {
      auto* c = static_cast<const CallExpr*>(e);
      // The flag belongs to the call itself: a?.(1) gives "(?call a 1)", whereas a?.b marks the
      // member node instead.
      return std::string(c->opt ? "(?call " : "(call ") + Show(c->fn.get()) + ShowList(c->args) +
             ")";
    }
    case ExprKind::kAwait:
      return "(await " + Show(static_cast<const AwaitExpr*>(e)->x.get()) + ")";
  }
  // Reached only for a kind the switch does not list. A new ExprKind needs its own case above, or
  // its trees show up as "?".
  return "?";
}

// Returns failures as text too, so a case that does not parse shows the parser's message in the
// comparison instead of stopping the test. A statement that starts with { is a block, so object
// literals under test need parentheses around them.
std::string ParseExpr(const std::string& src) {
  auto prog = Parse(src);
  if (!prog) return "error: " + prog.error().Message();
  // The kind check must come before the cast below, and the size check before indexing stmts.
  if (prog->stmts.size() != 1 || prog->stmts[0]->kind != StmtKind::kExpr)
    return "not one expression";
  return Show(static_cast<const ExprStmt*>(prog->stmts[0].get())->x.get());
}

TEST(ParseTest, ExpressionShapes) {
  struct Case {
    const char* src;
    const char* want;
  };
  // Beyond precedence, these pin what the parser simplifies: commas between arguments, elements,
  // parameters and properties may be left out, new Foo(1) becomes an ordinary call, undefined
  // becomes the null literal, and a template expression holding a; b keeps only a.
  const Case cases[] = {
      // ** shares the level of * and is left-associative
      {"2 ** 3 ** 2", "(** (** 2 3) 2)"},
      {"a + b * c ** d", "(+ a (** (* b c) d))"},
      {"-2 ** 2", "(** (- 2) 2)"},
      // ?? binds loosest of the binary operators, then ||, then &&
      {"a || b ?? c && d", "(L?? (L|| a b) (L&& c d))"},
      {"a == b < c", "(== a (< b c))"},
      {"a ? b : c ? d : e", "(? a b (? c d e))"},
      {"a ? b = 1 : c", "(? a (= b 1) c)"},
      {"x = y += 2", "(= x (+= y 2))"},
      {"(x) = 1", "(= x 1)"},
      // ++ and -- become += 1 and += -1, prefix or postfix
      {"i++", "(+= i 1)"},
      {"--i", "(+= i -1)"},
      {"typeof !x", "(typeof (! x))"},
      {"await f(x)", "(await (call f x))"},
      {"new Foo(1)", "(call Foo 1)"},
      {"a.b?.c", "(?. (. a b) c)"},
      {"a?.(1)", "(?call a 1)"},
      {"o.catch.new", "(. (. o catch) new)"},
      {"a[i][j](k)", "(call ([] ([] a i) j) k)"},
      {"f(a b, c)", "(call f a b c)"},
      {"[1 2, 3]", "[ 1 2 3 ]"},
      {"({a: 1 'b c': 2, if: 3})", "{ a:1 b c:2 if:3 }"},
      {"x => x + 1", "(fn x => (+ x 1))"},
      {"(a b) => { return a }", "(fn a b {1})"},
      {"async () => 1", "(async-fn => 1)"},
      {"async x => x", "(async-fn x => x)"},
      {"(function (a) { })", "(fn a {0})"},
      {"(a)", "a"},
      {"undefined ?? null", "(L?? null null)"},
      {"`a${x}b${y}c`", "(tpl 'a' 'b' 'c' x y)"},
      {"`${}`", "(tpl '' '' null)"},
      {"`${ a; b }`", "(tpl '' '' a)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseExpr(c.src), c.want) << c.src;
}

TEST(ParseTest, ReturnTakesAValueOnlyOnItsOwnLine) {
  auto prog = Parse("function f() {\n  return\n  42\n}\nfunction g() { return 42 }");
  ASSERT_TRUE(prog);
  auto* f = static_cast<const FuncDecl*>(prog->stmts[0].get());
  // The line break ends the return, so 42 becomes a second statement of f instead of its value.
  ASSERT_EQ(f->body.size(), 2u);
  EXPECT_EQ(static_cast<const ReturnStmt*>(f->body[0].get())->val, nullptr);
  auto* g = static_cast<const FuncDecl*>(prog->stmts[1].get());
  EXPECT_NE(static_cast<const ReturnStmt*>(g->body[0].get())->val, nullptr);
}

TEST(ParseTest, Statements) {
  // Each source line holds one statement, so s[0] to s[7] follow the lines in order. Inserting a
  // line shifts every later index, and the casts below would then read the wrong node type.
  auto prog = Parse(
      "var a = 1, b\n"
      "for (const x of xs) { }\n"
      "for (var i = 0; i < 3; i++) { }\n"
      "for (;;) { break; continue }\n"
      "if (a) { } else if (b) { } else { }\n"
      "try { } catch { }\n"
      "try { } catch (e) { } finally { }\n"
      "{ throw 1 }\n");
  ASSERT_TRUE(prog) << prog.error().Message();
  const auto& s = prog->stmts;
  ASSERT_EQ(s.size(), 8u);
  auto* d = static_cast<const VarDecl*>(s[0].get());
  EXPECT_EQ(d->decl_kind, "var");
  ASSERT_EQ(d->inits.size(), 2u);
  EXPECT_EQ(d->inits[1].val, nullptr);
  auto* fo = static_cast<const ForOfStmt*>(s[1].get());
  EXPECT_EQ(fo->kind, StmtKind::kForOf);
  EXPECT_EQ(fo->name, "x");
  // a declaration in a classic for header is recorded as let
  auto* f = static_cast<const ForStmt*>(s[2].get());
  EXPECT_EQ(static_cast<const VarDecl*>(f->init.get())->decl_kind, "let");
  auto* inf = static_cast<const ForStmt*>(s[3].get());
  EXPECT_EQ(inf->init, nullptr);
  EXPECT_EQ(inf->cond, nullptr);
  // The semicolon only separates break from continue; it adds no empty statement of its own.
  EXPECT_EQ(inf->body.size(), 2u);
  auto* i = static_cast<const IfStmt*>(s[4].get());
  // An else if is not a separate form: it is stored as an else body holding one nested IfStmt.
  ASSERT_EQ(i->else_body.size(), 1u);
  EXPECT_EQ(i->else_body[0]->kind, StmtKind::kIf);
  auto* t1 = static_cast<const TryStmt*>(s[5].get());
  EXPECT_TRUE(t1->catch_var.empty());
  // The optional body, not the variable name, tells whether a catch clause exists, because catch {
  // } has a body but no name.
  EXPECT_TRUE(t1->catch_body.has_value());
  EXPECT_FALSE(t1->finally_body.has_value());
  auto* t2 = static_cast<const TryStmt*>(s[6].get());
  EXPECT_EQ(t2->catch_var, "e");
  EXPECT_TRUE(t2->finally_body.has_value());
  EXPECT_EQ(s[7]->kind, StmtKind::kBlock);
}

TEST(ParseTest, Errors) {
  struct Case {
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      {"let 1 = 2", "js: line 1: expected identifier in declaration, got \"1\""},
      {"for (let 1; ;) { }", "js: line 1: expected identifier, got \"1\""},
      {"function (a) { }", "js: line 1: function name expected"},
      {"async function f() { }", "js: line 1: unexpected 'async'"},
      {"if (x) f()", "js: line 1: expected \"{\", got \"f\""},
      {"if (x) { };", "js: line 1: unexpected token \";\""},
      {"for (x of xs) { }", "js: line 1: expected \";\", got \"of\""},
      {"while (x) { f()", "js: line 1: unexpected end of input in block"},
      {"try { }", "js: line 1: try requires catch or finally"},
      {"try { } catch (1) { }", "js: line 1: catch variable expected"},
      {"a.b = 1", "js: line 1: assignment target must be an identifier"},
      {"a[0] += 1", "js: line 1: assignment target must be an identifier"},
      {"++a.b", "js: line 1: ++/-- expects an identifier"},
      {"f()++", "js: line 1: ++ expects an identifier"},
      {"a.(b)", "js: line 1: property name expected after '.', got \"(\""},
      {"a?.[0]", "js: line 1: unexpected token \"]\""},
      {"({...a})", "js: line 1: object key expected, got \".\""},
      {"({a})", "js: line 1: expected \":\", got \"}\""},
      {"({1: 2})", "js: line 1: object key expected, got \"1\""},
      {"({a: 1", "js: line 1: unterminated object literal"},
      {"[1, 2", "js: line 1: unterminated array literal"},
      {"f(1, 2", "js: line 1: unterminated call arguments"},
      {"function f(1) { }", "js: line 1: parameter name expected, got \"1\""},
      {"(a, 1) => a", "js: line 1: expected \")\", got \",\""},
      {"x = let", "js: line 1: unexpected keyword \"let\""},
      {"x = )", "js: line 1: unexpected token \")\""},
      {"f(", "js: line 1: unterminated call arguments"},
      {"\n\nx = `a ${ 1 + }`", "js: line 3: unexpected token \"\""},
      {"x = `${ {} }`", "js: line 1: template expression must be an expression"},
      {"x = `${ \"a }`", "js: line 1: unterminated string"},
      {"x\n)", "js: line 2: unexpected token \")\""},
  };
  for (const Case& c : cases) {
    auto prog = Parse(c.src);
    // Ends the whole test at the first source that parses, since the next line reads an error that
    // would not be there.
    ASSERT_FALSE(prog) << c.src;
    EXPECT_EQ(prog.error().Message(), c.want) << c.src;
  }
}

TEST(ParseTest, DeepNestingIsAnErrorNotACrash) {
  // The balanced parentheses and the !, + and .a chains are valid apart from their size, so only a
  // limit can reject them. The [, { and template inputs are also unterminated; for them the point
  // is that parsing stops with an error before the recursion exhausts the stack.
  const std::string cases[] = {
      std::string(100000, '(') + "1" + std::string(100000, ')'),
      std::string(100000, '['),
      std::string(50000, '{'),
      "x = " + std::string(100000, '!') + "x",
      [] {
        std::string s = "x = 1";
        // Nothing is nested in the source here, but a left-associative chain puts each sum inside
        // the next one, giving a tree about 100000 levels tall against kMaxHeight's 1000. A
        // recursive walk such as Show would go equally deep.
        for (int i = 0; i < 100000; i++) s += " + 1";
        return s;
      }(),
      [] {
        std::string s = "x = ";
        // Each round opens a template inside the expression of the one before, so the depth has to
        // be carried across embedded expressions and not restarted for each.
        for (int i = 0; i < 20000; i++) s += "`${";
        return s;
      }(),
      [] {
        std::string s = "x";
        for (int i = 0; i < 100000; i++) s += ".a";
        return s;
      }(),
  };
  for (const std::string& src : cases) {
    auto prog = Parse(src);
    ASSERT_FALSE(prog);
    // Only the error form and the line are fixed, not the wording, so these sources must stay free
    // of line breaks.
    EXPECT_NE(prog.error().Message().find("js: line 1: "), std::string::npos)
        << prog.error().Message();
  }
}

TEST(SplitTemplateTest, Pieces) {
  struct Case {
    const char* raw;
    std::vector<std::string> quasis;
    std::vector<std::string> exprs;
  };
  // Input is the body without its backticks. There is one more piece than expressions: a${x}b${y}c
  // gives 3 and 2. Inner braces are balanced before an expression ends, and its text keeps its
  // surrounding spaces. In the escape case \n and \t become control characters, while the others
  // yield the character after the backslash, so \$\{ is literal text and opens no expression.
  const Case cases[] = {
      {"a${x}b${y}c", {"a", "b", "c"}, {"x", "y"}},
      {"${}", {"", ""}, {""}},
      {"${ {a: {b: 1}} }", {"", ""}, {" {a: {b: 1}} "}},
      {R"(\n\t\r\`\$\{\\)", {"\n\tr`${\\"}, {}},
      {"no exprs", {"no exprs"}, {}},
  };
  for (const Case& c : cases) {
    auto parts = SplitTemplate(c.raw);
    ASSERT_TRUE(parts) << c.raw;
    EXPECT_EQ(parts->quasis, c.quasis) << c.raw;
    EXPECT_EQ(parts->exprs, c.exprs) << c.raw;
  }
  auto bad = SplitTemplate("a ${ b");
  ASSERT_FALSE(bad);
  // The message has no line number, because SplitTemplate receives only the body and cannot know
  // where it stood in the source.
  EXPECT_EQ(bad.error().Message(), "js: unterminated ${ in template");
}

}  // namespace
}  // namespace qx::js
