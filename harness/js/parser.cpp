/*
 * Builds the syntax tree by recursive descent over a token list that is complete before parsing
 * starts. Statement picks a rule from the leading keyword, and expressions go down from assignment
 * through the conditional, the binary levels and the prefix operators to postfix chains and
 * primaries. Failures travel as exceptions and become an ordinary error only in Parse. Two limits
 * apply: a nesting counter bounds the recursion, and a height stored on expression nodes bounds
 * the tree. Template literals run a second parser on each embedded expression, and it shares the
 * nesting counter of the outer one.
 */
#include "harness/js/parser.h"

#include <cstdlib>

#include "base/strings.h"
#include "harness/js/stack.h"

namespace qx::js {
namespace {

// Internal to this unit: Parse catches it and adds the "js: line" prefix, so msg must come without
// one.
struct ParseFail {
  int line;
  std::string msg;
};

[[noreturn]] void Throw(int line, std::string msg) { throw ParseFail{line, std::move(msg)}; }

bool IsAssignOp(const Tok& t) {
  return t.type == TokType::kPunct &&
         (t.val == "=" || t.val == "+=" || t.val == "-=" || t.val == "*=" || t.val == "/=");
}

// Binary levels, lowest binding first. Levels 0-2 build LogicalExpr.
const std::vector<std::vector<std::string_view>> kLevels = {
    {"??"},
    {"||"},
    {"&&"},
    {"==", "!=", "===", "!=="},
    {"<", ">", "<=", ">="},
    {"+", "-"},
    {"*", "/", "%", "**"},
};

// The token list must end with the kEOF token, as the one from Lex does. The list does not change
// after construction, so references from Peek and Next stay good while parsing goes on. The depth
// counter is borrowed and must outlive the parser.
class Parser {
 public:
  Parser(std::vector<Tok> toks, int* depth) : toks_(std::move(toks)), depth_(depth) {}

  StmtList ParseAll() {
    StmtList out;
    while (Peek().type != TokType::kEOF) out.push_back(Statement());
    return out;
  }

 private:
  // Nesting guard for recursive rules.
  class Nest {
   public:
    Nest(Parser* p, int line) : p_(p) {
      // A destructor does not run when its constructor throws, so the count is taken back by hand
      // before the error leaves.
      if (++*p_->depth_ > kMaxNesting || StackLow(128 << 10)) {
        --*p_->depth_;
        Throw(line, "nesting too deep");
      }
    }
    ~Nest() { --*p_->depth_; }

   private:
    Parser* p_;
  };

  const Tok& Peek(size_t ahead = 0) const {
    // Lookahead past the end gives the kEOF token, so rules can test several tokens ahead without
    // a bounds check.
    size_t i = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  const Tok& Next() {
    const Tok& t = toks_[pos_];
    // Stays on the kEOF token once there, so reading on at the end is harmless to the position.
    if (pos_ < toks_.size() - 1) pos_++;
    return t;
  }
  bool IsPunct(std::string_view p, size_t ahead = 0) const {
    const Tok& t = Peek(ahead);
    return t.type == TokType::kPunct && t.val == p;
  }
  bool IsKw(std::string_view k, size_t ahead = 0) const {
    const Tok& t = Peek(ahead);
    return t.type == TokType::kKeyword && t.val == k;
  }
  bool IsIdent(size_t ahead = 0) const { return Peek(ahead).type == TokType::kIdent; }
  void Expect(std::string_view p) {
    if (!IsPunct(p))
      Throw(Peek().line, "expected " + base::Quote(p) + ", got " + base::Quote(Peek().val));
    Next();
  }
  // Semicolons are optional, and a newline is not required in their place.
  void SkipSemi() {
    if (IsPunct(";")) Next();
  }

  // Sets the height to one more than the tallest child, so children of 1 and 3 give 4; a null
  // child counts as 0. The limit is needed besides Nest because a long chain such as a + b + c is
  // built in a loop and grows the tree without deeper recursion. The node is taken by rvalue
  // reference because callers read its children in the same call: with a by-value parameter the
  // node could be moved away before those reads.
  template <typename T>
  std::unique_ptr<T> Height(std::unique_ptr<T>&& n, std::initializer_list<const Expr*> kids) {
    int h = 0;
    for (const Expr* k : kids) {
      if (k != nullptr && k->height > h) h = k->height;
    }
    n->height = h + 1;
    if (n->height > kMaxHeight) Throw(n->line, "expression too deeply nested");
    return std::move(n);
  }

  // ---- statements ----

  StmtPtr Statement() {
    // The reference stays valid after Next, so t.line and t.val can still be read further down.
    const Tok& t = Peek();
    Nest nest(this, t.line);
    if (t.type == TokType::kKeyword) {
      if (t.val == "const" || t.val == "let" || t.val == "var") {
        // Decl leaves the semicolon alone because a for header needs it as its own separator.
        auto d = Decl(false);
        SkipSemi();
        return d;
      }
      if (t.val == "function") return Function();
      if (t.val == "if") return If();
      if (t.val == "while") {
        auto s = std::make_unique<WhileStmt>(Next().line);
        Expect("(");
        s->cond = Expression();
        Expect(")");
        s->body = Block();
        return s;
      }
      if (t.val == "for") return For();
      if (t.val == "try") return Try();
      if (t.val == "return") {
        int line = Next().line;
        auto s = std::make_unique<ReturnStmt>(line);
        const Tok& n = Peek();
        // A value has to start on the same line. "return" followed by x on the next line is an
        // empty return and then a separate statement x, and val stays unset.
        if (!(IsPunct(";") || IsPunct("}") || n.type == TokType::kEOF || n.line > line)) {
          s->val = Expression();
        }
        SkipSemi();
        return s;
      }
      if (t.val == "throw") {
        auto s = std::make_unique<ThrowStmt>(Next().line);
        // Unlike return, throw needs a value and takes it from a later line too.
        s->val = Expression();
        SkipSemi();
        return s;
      }
      if (t.val == "break" || t.val == "continue") {
        int line = t.line;
        bool brk = t.val == "break";
        Next();
        SkipSemi();
        if (brk) return std::make_unique<BreakStmt>(line);
        return std::make_unique<ContinueStmt>(line);
      }
    }
    // A brace at the start of a statement is a block, so an object literal there has to be put in
    // parentheses.
    if (IsPunct("{")) {
      auto b = std::make_unique<BlockStmt>(t.line);
      b->body = Block();
      return b;
    }
    auto s = std::make_unique<ExprStmt>(t.line);
    s->x = Expression();
    SkipSemi();
    return s;
  }

  // A declaration without its optional ";". In a for header the kind is
  // recorded as "let".
  std::unique_ptr<VarDecl> Decl(bool for_header) {
    const Tok& kw = Next();
    auto d = std::make_unique<VarDecl>(kw.line);
    d->decl_kind = for_header ? "let" : kw.val;
    while (true) {
      if (!IsIdent()) {
        Throw(Peek().line, std::string(for_header ? "expected identifier"
                                                  : "expected identifier in declaration") +
                               ", got " + base::Quote(Peek().val));
      }
      InitDecl init;
      init.name = Next().val;
      // Without "=" the name is recorded with no initial value.
      if (IsPunct("=")) {
        Next();
        init.val = Expression();
      }
      d->inits.push_back(std::move(init));
      // Expressions have no comma operator, so a comma after an initializer can only start the
      // next name: let a = 1, b gives two entries.
      if (!IsPunct(",")) break;
      Next();
    }
    return d;
  }

  // Takes both braces itself. Bodies of if, while, for, try and function all come through here, so
  // braces are required around them.
  StmtList Block() {
    Expect("{");
    StmtList out;
    while (!IsPunct("}")) {
      // Tested before each statement so that a missing brace is reported as such and not as an
      // unexpected empty token.
      if (Peek().type == TokType::kEOF) Throw(Peek().line, "unexpected end of input in block");
      out.push_back(Statement());
    }
    Next();
    return out;
  }

  std::vector<std::string> Params() {
    Expect("(");
    std::vector<std::string> params;
    while (!IsPunct(")")) {
      // Commas are skipped wherever they stand, so (a, b) and (a, b,) give the same list.
      if (IsPunct(",")) {
        Next();
        continue;
      }
      if (!IsIdent()) Throw(Peek().line, "parameter name expected, got " + base::Quote(Peek().val));
      params.push_back(Next().val);
    }
    Next();
    return params;
  }

  StmtPtr Function() {
    auto f = std::make_unique<FuncDecl>(Next().line);
    if (!IsIdent()) Throw(Peek().line, "function name expected");
    f->name = Next().val;
    f->params = Params();
    f->body = Block();
    return f;
  }

  StmtPtr If() {
    auto s = std::make_unique<IfStmt>(Next().line);
    Expect("(");
    s->cond = Expression();
    Expect(")");
    // Only a block is accepted, so a dangling else cannot arise.
    s->then_body = Block();
    if (IsKw("else")) {
      Next();
      if (IsKw("if")) {
        // This branch calls If directly and not through Statement, so a long else-if chain has to
        // be counted here.
        Nest nest(this, Peek().line);
        s->else_body.push_back(If());
      } else {
        s->else_body = Block();
      }
    }
    return s;
  }

  StmtPtr For() {
    int line = Next().line;
    Expect("(");
    const Tok& t = Peek();
    bool decl =
        t.type == TokType::kKeyword && (t.val == "const" || t.val == "let" || t.val == "var");
    // Three tokens decide the form before anything is consumed: keyword, name, "of". The loop
    // variable keeps only its name; which keyword declared it is not recorded.
    if (decl && IsIdent(1) && IsKw("of", 2)) {
      auto s = std::make_unique<ForOfStmt>(line);
      Next();
      s->name = Next().val;
      Next();
      s->iter = Expression();
      Expect(")");
      s->body = Block();
      return s;
    }
    auto s = std::make_unique<ForStmt>(line);
    if (decl) {
      // Decl stops before the semicolon, which the Expect below then takes.
      s->init = Decl(true);
    } else if (!IsPunct(";")) {
      auto e = std::make_unique<ExprStmt>(Peek().line);
      e->x = Expression();
      s->init = std::move(e);
    }
    Expect(";");
    // Each of the three parts may be left out, so for (;;) parses with init, cond and update
    // unset.
    if (!IsPunct(";")) s->cond = Expression();
    Expect(";");
    if (!IsPunct(")")) s->update = Expression();
    Expect(")");
    s->body = Block();
    return s;
  }

  StmtPtr Try() {
    auto s = std::make_unique<TryStmt>(Next().line);
    s->body = Block();
    if (IsKw("catch")) {
      Next();
      if (IsPunct("(")) {
        Next();
        if (!IsIdent()) Throw(Peek().line, "catch variable expected");
        s->catch_var = Next().val;
        Expect(")");
      }
      s->catch_body = Block();
    }
    if (IsKw("finally")) {
      Next();
      s->finally_body = Block();
    }
    // Tests whether the clauses are there, not whether they hold statements, so an empty catch {}
    // is enough.
    if (!s->catch_body && !s->finally_body) Throw(s->line, "try requires catch or finally");
    return s;
  }

  // ---- expressions ----

  ExprPtr Expression() {
    Nest nest(this, Peek().line);
    // The common case, a name followed by an assignment operator, is settled by two tokens without
    // going down the levels. The right side is again an Expression, so a = b = 1 groups as a = (b
    // = 1).
    if (IsIdent() && IsAssignOp(Peek(1))) {
      int line = Peek().line;
      auto a = std::make_unique<AssignExpr>(line);
      a->name = Next().val;
      a->op = Next().val;
      a->x = Expression();
      return Height(std::move(a), {a->x.get()});
    }
    ExprPtr left = Conditional();
    if (IsAssignOp(Peek())) {
      // Reached when the target is more than a bare name. (x) = 1 passes because parentheses leave
      // no node behind, while a.b = 1 is refused. The check also makes the cast to Ident below
      // valid.
      if (left->kind != ExprKind::kIdent)
        Throw(Peek().line, "assignment target must be an identifier");
      auto a = std::make_unique<AssignExpr>(left->line);
      a->name = static_cast<Ident*>(left.get())->name;
      a->op = Next().val;
      a->x = Expression();
      return Height(std::move(a), {a->x.get()});
    }
    return left;
  }

  ExprPtr Conditional() {
    ExprPtr c = Binary(0);
    if (!IsPunct("?")) return c;
    Next();
    auto e = std::make_unique<CondExpr>(c->line);
    e->cond = std::move(c);
    // Both branches are full expressions, so a ? b : c ? d : e groups as a ? b : (c ? d : e).
    e->then = Expression();
    Expect(":");
    e->els = Expression();
    return Height(std::move(e), {e->cond.get(), e->then.get(), e->els.get()});
  }

  bool AtLevelOp(size_t level) const {
    const Tok& t = Peek();
    // The type matters as well as the text: a string literal "+" has the same val as the operator.
    if (t.type != TokType::kPunct) return false;
    for (std::string_view op : kLevels[level]) {
      if (t.val == op) return true;
    }
    return false;
  }

  // Both operands come from the next tighter level and the loop folds to the left: a - b - c
  // becomes (a - b) - c. In 1 + 2 * 3 the "+" level reads 1, then asks the "*" level for its right
  // operand and gets 2 * 3 whole. Past the last level the operand is a unary expression.
  ExprPtr Binary(size_t level) {
    if (level == kLevels.size()) return Unary();
    ExprPtr l = Binary(level + 1);
    while (AtLevelOp(level)) {
      std::string op = Next().val;
      ExprPtr r = Binary(level + 1);
      if (level <= 2) {
        auto e = std::make_unique<LogicalExpr>(l->line);
        e->op = std::move(op);
        e->l = std::move(l);
        e->r = std::move(r);
        l = Height(std::move(e), {e->l.get(), e->r.get()});
      } else {
        auto e = std::make_unique<BinaryExpr>(l->line);
        e->op = std::move(op);
        e->l = std::move(l);
        e->r = std::move(r);
        l = Height(std::move(e), {e->l.get(), e->r.get()});
      }
    }
    return l;
  }

  // ++x and x++ both become x += 1 (or x += -1): the value is the updated one.
  ExprPtr Increment(int line, const std::string& op, ExprPtr target, bool prefix) {
    // Parentheses leave no node, so (x)++ is accepted; a.b++ is not, because an AssignExpr can
    // only name a variable.
    if (target->kind != ExprKind::kIdent) {
      Throw(line,
            prefix ? std::string("++/-- expects an identifier") : op + " expects an identifier");
    }
    auto a = std::make_unique<AssignExpr>(target->line);
    a->op = "+=";
    a->name = static_cast<Ident*>(target.get())->name;
    a->x = std::make_unique<NumLit>(line, op == "++" ? 1 : -1);
    return Height(std::move(a), {a->x.get()});
  }

  ExprPtr Unary() {
    const Tok& t = Peek();
    Nest nest(this, t.line);
    int line = t.line;
    if (t.type == TokType::kPunct &&
        (t.val == "!" || t.val == "+" || t.val == "-" || t.val == "~")) {
      auto u = std::make_unique<UnaryExpr>(line);
      u->op = Next().val;
      // The operand is again a unary expression, so prefixes stack from the inside out: !-x
      // negates first. It stops before binary operators, which makes -a * b mean (-a) * b.
      u->x = Unary();
      return Height(std::move(u), {u->x.get()});
    }
    if (t.type == TokType::kPunct && (t.val == "++" || t.val == "--")) {
      std::string op = Next().val;
      // The operand is parsed in full before the identifier check, so ++a.b fails in Increment.
      return Increment(line, op, Unary(), true);
    }
    if (t.type == TokType::kKeyword) {
      if (t.val == "typeof") {
        Next();
        auto u = std::make_unique<UnaryExpr>(line);
        u->op = "typeof";
        u->x = Unary();
        return Height(std::move(u), {u->x.get()});
      }
      if (t.val == "await") {
        Next();
        auto a = std::make_unique<AwaitExpr>(line);
        a->x = Unary();
        return Height(std::move(a), {a->x.get()});
      }
      // The word is dropped and leaves no node: new Foo(1) gives the same tree as Foo(1).
      if (t.val == "new") {
        Next();
        return Unary();
      }
    }
    return Postfix();
  }

  // Starts after the opening bracket and takes the closing one. The end of input is tested before
  // each element, which is how the caller's own message is reported for "[1". A comma before the
  // closing bracket adds no element, so [1, 2,] has two.
  std::vector<ExprPtr> List(std::string_view close, const char* unterminated) {
    std::vector<ExprPtr> out;
    while (!IsPunct(close)) {
      if (Peek().type == TokType::kEOF) Throw(Peek().line, unterminated);
      out.push_back(Expression());
      if (IsPunct(",")) Next();
    }
    Next();
    return out;
  }

  // Expects the current token to be "(". The height is worked out here because Height takes a
  // fixed list of children and the arguments are a vector.
  ExprPtr Call(ExprPtr fn, bool opt) {
    auto c = std::make_unique<CallExpr>(fn->line);
    c->fn = std::move(fn);
    c->opt = opt;
    Next();  // "("
    c->args = List(")", "unterminated call arguments");
    int h = c->fn->height;
    for (auto& a : c->args) h = std::max(h, a->height);
    c->height = h + 1;
    if (c->height > kMaxHeight) Throw(c->line, "expression too deeply nested");
    return c;
  }

  ExprPtr Postfix() {
    ExprPtr x = Primary();
    // Each turn wraps the expression so far, so a.b(c)[0] becomes an index of a call of a member.
    while (true) {
      const Tok& t = Peek();
      if (t.type != TokType::kPunct) return x;
      if (t.val == ".") {
        Next();
        const Tok& n = Peek();
        // Keywords are allowed as property names, which makes p.catch(f) and p.finally(f) parse.
        if (n.type != TokType::kIdent && n.type != TokType::kKeyword) {
          Throw(n.line, "property name expected after '.', got " + base::Quote(n.val));
        }
        auto m = std::make_unique<MemberExpr>(x->line);
        m->obj = std::move(x);
        m->prop = Next().val;
        x = Height(std::move(m), {m->obj.get()});
      } else if (t.val == "?.") {
        Next();
        // f?.(x) is an optional call and not a member, so it goes to Call with opt set.
        if (IsPunct("(")) {
          x = Call(std::move(x), true);
          continue;
        }
        auto m = std::make_unique<MemberExpr>(x->line);
        m->obj = std::move(x);
        m->prop = Next().val;
        m->opt = true;
        x = Height(std::move(m), {m->obj.get()});
      } else if (t.val == "[") {
        Next();
        auto ix = std::make_unique<IndexExpr>(x->line);
        ix->obj = std::move(x);
        ix->idx = Expression();
        Expect("]");
        x = Height(std::move(ix), {ix->obj.get(), ix->idx.get()});
      } else if (t.val == "(") {
        x = Call(std::move(x), false);
      } else if (t.val == "++" || t.val == "--") {
        int line = t.line;
        std::string op = Next().val;
        x = Increment(line, op, std::move(x), false);
      } else {
        return x;
      }
    }
  }

  // At "(": whether an arrow parameter list follows: identifiers and commas,
  // ")" and "=>".
  bool ArrowAhead() const {
    // Only looks and consumes nothing, so Primary can still read a parenthesized expression if the
    // answer is no. For (a, b) => a the scan starts at 1, stops at ")" with i = 4 and finds "=>"
    // at 5. It ends on unfinished input because the kEOF token is neither a name nor a comma.
    size_t i = 1;
    while (Peek(i).type == TokType::kIdent || IsPunct(",", i)) i++;
    return IsPunct(")", i) && IsPunct("=>", i + 1);
  }

  ExprPtr ArrowRest(int line, std::vector<std::string> params, bool async) {
    Expect("=>");
    auto f = std::make_unique<ArrowFn>(line);
    f->params = std::move(params);
    f->async = async;
    // A brace opens a block body, so an arrow that returns an object literal needs parentheses: x
    // => ({a: 1}).
    if (IsPunct("{")) {
      f->body = Block();
    } else {
      f->expr = Expression();
      // Only an expression body adds to the height; the statements of a block are held in check by
      // Nest.
      f->height = f->expr->height + 1;
    }
    return f;
  }

  ExprPtr Primary() {
    const Tok& t = Peek();
    int line = t.line;
    switch (t.type) {
      case TokType::kNumber: {
        double v = std::strtod(Next().val.c_str(), nullptr);
        return std::make_unique<NumLit>(line, v);
      }
      case TokType::kString:
        return std::make_unique<StrLit>(line, Next().val);
      case TokType::kTemplate:
        return Template(line, Next().val);
      case TokType::kIdent: {
        std::string name = Next().val;
        // A single parameter may stand without parentheses, and only the token after the name
        // shows that it is one.
        if (IsPunct("=>")) return ArrowRest(line, {std::move(name)}, false);
        return std::make_unique<Ident>(line, std::move(name));
      }
      case TokType::kKeyword: {
        if (t.val == "true" || t.val == "false")
          return std::make_unique<BoolLit>(line, Next().val == "true");
        // Both words give the same node, so the tree does not keep them apart.
        if (t.val == "null" || t.val == "undefined") {
          Next();
          return std::make_unique<NullLit>(line);
        }
        // A function expression becomes an ArrowFn with a block body. Params expects "(" at once,
        // so a name after the keyword is an error here, unlike in Function.
        if (t.val == "function") {
          Next();
          auto f = std::make_unique<ArrowFn>(line);
          f->params = Params();
          f->body = Block();
          return f;
        }
        if (t.val == "async") {
          if (IsIdent(1) && IsPunct("=>", 2)) {
            Next();
            std::string name = Next().val;
            return ArrowRest(line, {std::move(name)}, true);
          }
          if (IsPunct("(", 1)) {
            // ArrowAhead counts from "(", so async has to be consumed first. There is no need to
            // step back if the test fails, as the throw below ends the parse.
            Next();
            if (ArrowAhead()) return ArrowRest(line, Params(), true);
          }
          Throw(line, "unexpected 'async'");
        }
        Throw(line, "unexpected keyword " + base::Quote(t.val));
      }
      case TokType::kPunct:
        if (t.val == "(") {
          // Must be tried before the plain parenthesis, since (a) alone and (a) => a begin alike.
          if (ArrowAhead()) return ArrowRest(line, Params(), false);
          Next();
          ExprPtr e = Expression();
          Expect(")");
          // The inner expression is returned as it is, with nothing to show that it was
          // parenthesized.
          return e;
        }
        if (t.val == "[") {
          Next();
          auto a = std::make_unique<ArrayLit>(line);
          a->elems = List("]", "unterminated array literal");
          int h = 0;
          for (auto& e : a->elems) h = std::max(h, e->height);
          a->height = h + 1;
          if (a->height > kMaxHeight) Throw(line, "expression too deeply nested");
          return a;
        }
        if (t.val == "{") return Object();
        break;
      default:
        break;
    }
    Throw(line, "unexpected token " + base::Quote(t.val));
  }

  // Keys and values go into two lists and must stay in step, one value for each key. A repeated
  // key is kept as a further pair. The colon is required, so the short form {a} is an error.
  ExprPtr Object() {
    int line = Next().line;
    auto o = std::make_unique<ObjectLit>(line);
    int h = 0;
    while (!IsPunct("}")) {
      const Tok& k = Peek();
      if (k.type == TokType::kEOF) Throw(k.line, "unterminated object literal");
      if (k.type != TokType::kIdent && k.type != TokType::kKeyword && k.type != TokType::kString) {
        Throw(k.line, "object key expected, got " + base::Quote(k.val));
      }
      o->keys.push_back(Next().val);
      Expect(":");
      o->vals.push_back(Expression());
      h = std::max(h, o->vals.back()->height);
      if (IsPunct(",")) Next();
    }
    Next();
    o->height = h + 1;
    if (o->height > kMaxHeight) Throw(line, "expression too deeply nested");
    return o;
  }

  ExprPtr Template(int line, const std::string& raw) {
    auto parts = SplitTemplate(raw);
    if (!parts) {
      std::string msg = parts.error().Message();
      // SyntaxError puts its own prefix in front later; without this cut the final text would hold
      // "js: " twice.
      if (msg.rfind("js: ", 0) == 0) msg = msg.substr(4);
      Throw(line, msg);
    }
    auto t = std::make_unique<TemplateLit>(line);
    t->quasis = std::move(parts->quasis);
    int h = 0;
    for (const std::string& src : parts->exprs) {
      std::string_view text = base::TrimSpace(src);
      // A blank ${} still adds a null node. Skipping it would shift the later expressions against
      // the text pieces around them.
      if (text.empty()) {
        t->exprs.push_back(std::make_unique<NullLit>(line));
        continue;
      }
      // Errors inside the expression carry the template's line.
      try {
        auto toks = Lex(text);
        if (!toks) {
          std::string msg = toks.error().Message();
          size_t colon = msg.find(": ", 4);
          Throw(line, colon == std::string::npos ? msg : msg.substr(colon + 2));
        }
        // Passing depth_ on makes templates inside templates count towards the same limit as the
        // code around them.
        Parser sub(std::move(*toks), depth_);
        StmtList stmts = sub.ParseAll();
        if (stmts.empty() || stmts[0]->kind != StmtKind::kExpr) {
          Throw(line, "template expression must be an expression");
        }
        // Takes the expression out of its statement; the statement list is then discarded.
        ExprPtr x = std::move(static_cast<ExprStmt*>(stmts[0].get())->x);
        h = std::max(h, x->height);
        t->exprs.push_back(std::move(x));
      } catch (ParseFail& f) {
        // The inner parser counts lines from 1 at the start of the expression, which would point
        // to the wrong place in the script. The exception is caught by reference, so the bare
        // throw passes on the changed line.
        f.line = line;
        throw;
      }
    }
    t->height = h + 1;
    if (t->height > kMaxHeight) Throw(line, "expression too deeply nested");
    return t;
  }

  std::vector<Tok> toks_;
  size_t pos_ = 0;
  int* depth_;
};

}  // namespace

base::Result<Program> Parse(std::string_view src) {
  auto toks = Lex(src);
  // Lexer errors already carry their prefix and line, so they pass through unchanged.
  if (!toks) return base::Fail(toks.error());
  // Lives outside the parser so that the parsers for template expressions can share it, and it
  // starts at 0 for each call.
  int depth = 0;
  try {
    Parser p(std::move(*toks), &depth);
    Program prog;
    prog.stmts = p.ParseAll();
    return prog;
  } catch (const ParseFail& f) {
    return base::Fail(SyntaxError(f.line, f.msg));
  }
}

// Returns the decoded text pieces and the undecoded source of the expressions between them. There
// is always one more piece than there are expressions: "a${b}c" gives "a", "c" and "b", and an
// empty template gives one empty piece.
base::Result<TemplateParts> SplitTemplate(std::string_view raw) {
  TemplateParts out;
  std::string cur;
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    // Handled before "${", so \${ comes out as the plain text ${. Apart from n and t, the escaped
    // character stands for itself. A lone backslash at the very end falls through and is kept.
    if (c == '\\' && i + 1 < raw.size()) {
      char e = raw[i + 1];
      cur += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      i += 2;
      continue;
    }
    if (c == '$' && i + 1 < raw.size() && raw[i + 1] == '{') {
      size_t j = i + 2;
      int depth = 1;
      while (j < raw.size()) {
        if (raw[j] == '{') depth++;
        // Leaves the loop before j moves on, so j is the index of the closing brace. In "a${b}c" j
        // stops at 4, the expression is the one character at 3, and scanning resumes at 5.
        if (raw[j] == '}' && --depth == 0) break;
        j++;
      }
      if (depth != 0) return base::Fail("js: unterminated ${ in template");
      out.quasis.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is emptied before the next piece is
      // collected.
      cur.clear();
      out.exprs.emplace_back(raw.substr(i + 2, j - i - 2));
      i = j + 1;
      continue;
    }
    cur += c;
    i++;
  }
  // Added even when empty, which keeps the piece count one above the expression count.
  out.quasis.push_back(std::move(cur));
  return out;
}

}  // namespace qx::js
