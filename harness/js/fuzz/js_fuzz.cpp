// Fuzz target: any input must lex, parse and run to an ordinary result or
// error within its step, size and time bounds, without crashing, leaking
// or hanging.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness/js/interp.h"
#include "harness/js/lexer.h"
#include "harness/js/parser.h"

namespace {

qx::js::HostTable FuzzHost() {
  using qx::js::Interp;
  using qx::js::Value;
  qx::js::HostTable host;
  // A host future, and one that fails: the paths the workflow tool uses.
  host["agent"] = [](Interp& in, std::span<const Value> args) -> base::Result<Value> {
    Value v = qx::js::Arg(args, 0);
    return in.Go([v](Interp& in) -> base::Result<Value> {
      in.Unlocked([] {});
      return v;
    });
  };
  host["fail"] = [](Interp&, std::span<const Value> args) -> base::Result<Value> {
    return base::Fail("host failure " + qx::js::ToString(qx::js::Arg(args, 0)));
  };
  host["call"] = [](Interp& in, std::span<const Value> args) -> base::Result<Value> {
    Value fn = qx::js::Arg(args, 0);
    return in.Go([fn](Interp& in) { return in.CallValue(fn, {Value::Number(1)}); });
  };
  return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  (void)qx::js::Lex(src);
  auto prog = qx::js::Parse(src);
  if (!prog) return 0;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  qx::js::Options opts;
  opts.max_steps = 50000;
  opts.max_string_bytes = 1 << 20;
  opts.max_array_len = 1 << 16;
  opts.max_alloc_bytes = 64 << 20;
  opts.max_workers = 8;
  {
    auto in = qx::js::Interp::New(FuzzHost(), ctx, opts);
    in->SetLogOut([](std::string_view) {});
    auto r = in->Run(*prog);
    if (r) (void)qx::js::JSONStringify(*r);
  }
  cancel();
  return 0;
}
