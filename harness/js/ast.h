// Syntax tree of the script language, as built by Parse.
//
// A Program is a list of statements. Every node records the line of its
// first token. Nodes are plain data: the interpreter translates a tree into
// its own executable form and never keeps pointers into it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qx::js {

enum class StmtKind {
  kVarDecl,
  kFuncDecl,
  kIf,
  kWhile,
  kFor,
  kForOf,
  kReturn,
  kBreak,
  kContinue,
  kThrow,
  kTry,
  kBlock,
  kExpr,
};

enum class ExprKind {
  kNumLit,
  kStrLit,
  kBoolLit,
  kNullLit,
  kTemplateLit,
  kIdent,
  kArrayLit,
  kObjectLit,
  kArrowFn,
  kUnary,
  kBinary,
  kLogical,
  kCond,
  kAssign,
  kMember,
  kIndex,
  kCall,
  kAwait,
};

struct Stmt {
  explicit Stmt(StmtKind k, int l) : kind(k), line(l) {}
  virtual ~Stmt() = default;
  StmtKind kind;
  int line;
};

struct Expr {
  explicit Expr(ExprKind k, int l) : kind(k), line(l) {}
  virtual ~Expr() = default;
  ExprKind kind;
  int line;
  int height = 1;  // nesting height of this subtree, bounded by the parser
};

using StmtPtr = std::unique_ptr<Stmt>;
using ExprPtr = std::unique_ptr<Expr>;
using StmtList = std::vector<StmtPtr>;

struct Program {
  StmtList stmts;
};

// ---- statements ----

struct InitDecl {
  std::string name;
  ExprPtr val;  // may be null
};

struct VarDecl : Stmt {
  explicit VarDecl(int l) : Stmt(StmtKind::kVarDecl, l) {}
  std::string decl_kind;  // "const", "let" or "var"
  std::vector<InitDecl> inits;
};

struct FuncDecl : Stmt {
  explicit FuncDecl(int l) : Stmt(StmtKind::kFuncDecl, l) {}
  std::string name;
  std::vector<std::string> params;
  StmtList body;
  bool async = false;  // never set by the parser
};

struct IfStmt : Stmt {
  explicit IfStmt(int l) : Stmt(StmtKind::kIf, l) {}
  ExprPtr cond;
  StmtList then_body;
  StmtList else_body;  // an "else if" is a one-statement list holding the nested IfStmt
};

struct WhileStmt : Stmt {
  explicit WhileStmt(int l) : Stmt(StmtKind::kWhile, l) {}
  ExprPtr cond;
  StmtList body;
};

struct ForStmt : Stmt {
  explicit ForStmt(int l) : Stmt(StmtKind::kFor, l) {}
  StmtPtr init;    // a VarDecl, an ExprStmt or null
  ExprPtr cond;    // may be null
  ExprPtr update;  // may be null
  StmtList body;
};

struct ForOfStmt : Stmt {
  explicit ForOfStmt(int l) : Stmt(StmtKind::kForOf, l) {}
  std::string name;
  ExprPtr iter;
  StmtList body;
};

struct ReturnStmt : Stmt {
  explicit ReturnStmt(int l) : Stmt(StmtKind::kReturn, l) {}
  ExprPtr val;  // may be null
};

struct BreakStmt : Stmt {
  explicit BreakStmt(int l) : Stmt(StmtKind::kBreak, l) {}
};

struct ContinueStmt : Stmt {
  explicit ContinueStmt(int l) : Stmt(StmtKind::kContinue, l) {}
};

struct ThrowStmt : Stmt {
  explicit ThrowStmt(int l) : Stmt(StmtKind::kThrow, l) {}
  ExprPtr val;
};

struct TryStmt : Stmt {
  explicit TryStmt(int l) : Stmt(StmtKind::kTry, l) {}
  StmtList body;
  std::string catch_var;  // empty when the catch clause has no binding
  std::optional<StmtList> catch_body;
  std::optional<StmtList> finally_body;
};

struct BlockStmt : Stmt {
  explicit BlockStmt(int l) : Stmt(StmtKind::kBlock, l) {}
  StmtList body;
};

struct ExprStmt : Stmt {
  explicit ExprStmt(int l) : Stmt(StmtKind::kExpr, l) {}
  ExprPtr x;
};

// ---- expressions ----

struct NumLit : Expr {
  NumLit(int l, double v_) : Expr(ExprKind::kNumLit, l), v(v_) {}
  double v;
};

struct StrLit : Expr {
  StrLit(int l, std::string v_) : Expr(ExprKind::kStrLit, l), v(std::move(v_)) {}
  std::string v;
};

struct BoolLit : Expr {
  BoolLit(int l, bool v_) : Expr(ExprKind::kBoolLit, l), v(v_) {}
  bool v;
};

// Both null and undefined.
struct NullLit : Expr {
  explicit NullLit(int l) : Expr(ExprKind::kNullLit, l) {}
};

struct TemplateLit : Expr {
  explicit TemplateLit(int l) : Expr(ExprKind::kTemplateLit, l) {}
  std::vector<std::string> quasis;  // one more than exprs
  std::vector<ExprPtr> exprs;
};

struct Ident : Expr {
  Ident(int l, std::string n) : Expr(ExprKind::kIdent, l), name(std::move(n)) {}
  std::string name;
};

struct ArrayLit : Expr {
  explicit ArrayLit(int l) : Expr(ExprKind::kArrayLit, l) {}
  std::vector<ExprPtr> elems;
};

struct ObjectLit : Expr {
  explicit ObjectLit(int l) : Expr(ExprKind::kObjectLit, l) {}
  std::vector<std::string> keys;  // parallel to vals, in source order
  std::vector<ExprPtr> vals;
};

// Arrow functions and anonymous function expressions. Exactly one of body
// (statements) and expr (a single expression) is used: expr when non-null.
struct ArrowFn : Expr {
  explicit ArrowFn(int l) : Expr(ExprKind::kArrowFn, l) {}
  std::vector<std::string> params;
  StmtList body;
  ExprPtr expr;
  bool async = false;
};

struct UnaryExpr : Expr {
  explicit UnaryExpr(int l) : Expr(ExprKind::kUnary, l) {}
  std::string op;  // "!", "+", "-", "~" or "typeof"
  ExprPtr x;
};

struct BinaryExpr : Expr {
  explicit BinaryExpr(int l) : Expr(ExprKind::kBinary, l) {}
  std::string op;
  ExprPtr l, r;
};

struct LogicalExpr : Expr {
  explicit LogicalExpr(int l) : Expr(ExprKind::kLogical, l) {}
  std::string op;  // "&&", "||" or "??"
  ExprPtr l, r;
};

struct CondExpr : Expr {
  explicit CondExpr(int l) : Expr(ExprKind::kCond, l) {}
  ExprPtr cond, then, els;
};

struct AssignExpr : Expr {
  explicit AssignExpr(int l) : Expr(ExprKind::kAssign, l) {}
  std::string op;    // "=", "+=", "-=", "*=" or "/="
  std::string name;  // the target variable
  ExprPtr x;
};

struct MemberExpr : Expr {
  explicit MemberExpr(int l) : Expr(ExprKind::kMember, l) {}
  ExprPtr obj;
  std::string prop;
  bool opt = false;  // written with "?."
};

struct IndexExpr : Expr {
  explicit IndexExpr(int l) : Expr(ExprKind::kIndex, l) {}
  ExprPtr obj, idx;
  bool opt = false;  // always false: there is no optional index syntax
};

struct CallExpr : Expr {
  explicit CallExpr(int l) : Expr(ExprKind::kCall, l) {}
  ExprPtr fn;
  std::vector<ExprPtr> args;
  bool opt = false;  // an optional call, written "?.(...)"
};

struct AwaitExpr : Expr {
  explicit AwaitExpr(int l) : Expr(ExprKind::kAwait, l) {}
  ExprPtr x;
};

}  // namespace qx::js
