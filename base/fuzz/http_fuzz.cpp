// Feeds arbitrary bytes to the request parser the way the server does: the
// head in pieces, then the chunked body in pieces. Besides memory errors it
// checks that the pieces do not change the outcome: the head found and the
// body decoded from the bytes in one piece must be the same as from many.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http_parser.h"
#include "base/http_router.h"

namespace {

using namespace base::http;

struct Decoded {
  std::string body;
  bool done = false;
  std::string error;
  size_t used = 0;
};

// Decodes `in` handing the decoder at most `step` new bytes at a time.
Decoded DecodeChunked(std::string_view in, size_t step, const Limits& limits) {
  ChunkedDecoder d(limits);
  Decoded out;
  size_t have = 0;  // bytes made visible to the decoder
  size_t pos = 0;   // bytes consumed
  while (!d.Done() && d.Error().empty()) {
    auto s = d.Decode(in.substr(pos, have - pos));
    if (s.consumed > have - pos) std::abort();
    out.body.append(s.data);
    pos += s.consumed;
    if (s.consumed == 0 && s.data.empty() && !d.Done() && d.Error().empty()) {
      if (have == in.size()) break;
      have = std::min(in.size(), have + step);
    }
  }
  out.done = d.Done();
  out.error = d.Error();
  out.used = pos;
  return out;
}

const Router& TheRouter() {
  static Router* r = [] {
    auto* r = new Router;
    for (const char* p :
         {"GET /v1/responses/{id}", "POST /v1/responses/{id}/cancel", "/files/{rest...}",
          "GET /files/special", "/a/{x}/b/{y}", "DELETE /a/{x}"}) {
      if (!r->Add(p)) std::abort();
    }
    return r;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the piece size and limits; the rest is the wire.
  size_t step = (data[0] & 0x0f) + 1;
  Limits limits;
  limits.max_head_bytes = (data[0] & 0x10) ? 256 : 4096;
  limits.max_headers = (data[0] & 0x20) ? 4 : 100;
  std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);

  // The head, all at once and piece by piece.
  size_t scanned = 0;
  HeadScan whole = ScanHead(wire, scanned, limits);
  std::string buf;
  size_t fed = 0, skipped = 0;
  scanned = 0;
  HeadScan inc;
  while (true) {
    inc = ScanHead(buf, scanned, limits);
    skipped += inc.skip;
    buf.erase(0, inc.skip);
    if (inc.length != 0 || inc.error || fed == wire.size()) break;
    size_t n = std::min(step, wire.size() - fed);
    buf.append(wire.substr(fed, n));
    fed += n;
  }
  if (whole.error.status != inc.error.status) std::abort();
  if (whole.length != inc.length || (whole.length != 0 && whole.skip != skipped)) std::abort();
  if (whole.length == 0) return 0;
  if (whole.length > limits.max_head_bytes) std::abort();

  RequestHead head;
  std::string_view head_bytes = wire.substr(whole.skip, whole.length);
  if (ParseHead(head_bytes, limits, &head)) return 0;
  auto m = TheRouter().Find(head.method, head.raw_path);
  if (m.route >= static_cast<int>(TheRouter().size())) std::abort();
  std::string v;
  base::http::FindQuery(head.raw_query, "a", &v);

  std::string_view rest = wire.substr(whole.skip + whole.length);
  if (head.body == BodyKind::kChunked) {
    Decoded all = DecodeChunked(rest, rest.size() + 1, limits);
    Decoded pieces = DecodeChunked(rest, step, limits);
    if (all.done != pieces.done || all.error.empty() != pieces.error.empty()) std::abort();
    if (all.done && (all.body != pieces.body || all.used != pieces.used)) std::abort();
    if (all.body.size() > rest.size()) std::abort();
  }
  return 0;
}
