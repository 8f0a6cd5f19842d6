// Streaming through the model client against curl, and the display filter
// against re-reading the whole text on every piece.
//
//   build/bin/llm_stream_bench [runs] [all|stream|filter] [path/to/fake-provider]
//
// 1. Two scripted providers (programs of their own, so their CPU time is not
//    counted here) each answer every request with the same stream: 20,000
//    and 40,000 chunks of about 1 and 2 MB of content with 500 and 1,000
//    tool-argument pieces. Each run reads one stream with `curl -sN` to
//    /dev/null (CPU time of the whole curl process, from wait4) and one with
//    ChatStream and its three hooks (CPU time of this process, all threads),
//    interleaved so drift hits both alike. Medians of `runs` runs (default 7).
// 2. The display filter on a reply whose markup stays unfinished for a long
//    time (a DSML call writing a file, the common case that made the old
//    filter quadratic) and on plain text, against the whole-text filter.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "base/files.h"
#include "base/json_value.h"
#include "base/process.h"
#include "harness/llm/client.h"
#include "harness/llm/display.h"
#include "harness/llm/recover.h"

namespace {

using bench::Median;
using bench::ThreadCpuMs;

using qx::llm::Message;

// User and system time are summed, since reading a socket costs mostly kernel time. For example, 1
// s + 300,000 us of user time and 0 s + 250,000 us of system time give 1.55.
double CpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// One reply of `units` x (39 content pieces + 1 tool-argument piece).
base::Json Script(int units) {
  using base::Json;
  // The third piece is multi-byte text, so the stream is not ASCII alone. Over 39 steps, i % 3
  // picks each piece 13 times.
  const char* pieces[] = {
      "The quick brown fox jumps over the lazy dog again.\n",
      "if (a < b && c > d) { return v[i] + w[j]; } // ok \n",
      "中文内容也在这里出现，用来检验宽字符的处理。ok\n",
  };
  Json unit = Json::array();
  for (int i = 0; i < 39; i++) unit.push_back(Json{{"text", pieces[i % 3]}});
  unit.push_back(
      Json{{"tool", Json{{"index", 0}, {"arguments", "\"line\": \"some argument text here\", "}}}});
  Json steps = Json::array();
  // Opens tool call 0 with its id and name; the later fragments carry only the index. Joined in
  // order, the arguments are "{", the repeated fragments, each ending in a comma, and the closing
  // "end" member, which together have the syntax of one JSON object.
  steps.push_back(
      Json{{"tool", Json{{"index", 0}, {"id", "call_1"}, {"name", "write"}, {"arguments", "{"}}}});
  // Each unit is 40 steps, so 500 units make the 20,000-chunk stream and 1,000 units the
  // 40,000-chunk one.
  steps.push_back(Json{{"repeat", units}, {"steps", unit}});
  steps.push_back(Json{{"tool", Json{{"index", 0}, {"arguments", "\"end\": 1}"}}}});
  return Json{{"default", Json{{"steps", steps},
                               {"usage", Json{{"prompt_tokens", 10}, {"completion_tokens", 20}}}}}};
}

struct Fake {
  base::Process proc;
  std::string url;
};

// Starts one provider and returns once it has printed its URL, the first line of its standard
// output. Waiting for that line keeps the first request from going out before the address is
// known. The returned Fake owns the process, which main signals and waits for at the end.
Fake StartFake(const std::string& program, const std::string& script_path) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = {script_path};
  cmd.std_out = base::Stdio::Pipe();
  cmd.std_err = base::Stdio::Inherit();
  auto p = base::Process::Start(std::move(cmd));
  if (!p) {
    std::fprintf(stderr, "start %s: %s\n", program.c_str(), p.error().what());
    std::exit(1);
  }
  std::string line;
  char c;
  // Reads one byte at a time so that nothing after the newline is consumed. End of output or a
  // read error also ends the loop.
  while (true) {
    auto n = base::ReadCtx(base::Background(), p->StdoutFd(), &c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  return Fake{std::move(*p), line};
}

// Runs one curl process over the stream and returns its CPU seconds. The request body comes from a
// file through curl's @ syntax, and --data-binary makes it a POST with the bytes unchanged.
double CurlCpu(const std::string& url, const std::string& body_path) {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-sN", "-o", "/dev/null", "-H", "Content-Type: application/json", "-H",
           "Authorization: Bearer sk-bench", "-H", "Accept: text/event-stream", "--data-binary",
           ("@" + body_path).c_str(), (url + "/chat/completions").c_str(),
           static_cast<char*>(nullptr));
    // Reached only if execlp fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which would otherwise be flushed twice; the parent sees status 127 and
    // stops.
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  // wait4 reports the usage of this one child, whereas getrusage with RUSAGE_CHILDREN would add up
  // all the earlier curl runs too.
  wait4(pid, &status, 0, &ru);
  // A curl that failed early would look very cheap and pull the median down, so the benchmark ends
  // instead.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed: status %d\n", status);
    std::exit(1);
  }
  return CpuSeconds(ru);
}

struct ClientRun {
  double cpu = 0;
  size_t content_bytes = 0;
  size_t arg_bytes = 0;
};

// Streams one reply through a new client and returns the CPU time with the bytes the hooks saw.
// The client is built before the first clock reading, so its construction is not counted. The
// hooks only add up sizes, which keeps their own cost small.
ClientRun ClientCpu(const std::string& url) {
  auto client = qx::llm::NewClient("bench", url, "sk-bench", "bench-model");
  Message user;
  user.role = "user";
  user.content = "write the file";
  ClientRun run;
  timespec before{}, after{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  auto msg = client->ChatStream(
      base::Background(), {user}, {}, [&](std::string_view s) { run.content_bytes += s.size(); },
      [&](std::string_view) {},
      [&](int, std::string_view, std::string_view, std::string_view piece) {
        run.arg_bytes += piece.size();
      });
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  if (!msg) {
    std::fprintf(stderr, "ChatStream: %s\n", msg.error().what());
    std::exit(1);
  }
  // The nanosecond difference may be negative and still sums correctly: from 1.9 s to 2.1 s it is
  // 1 - 0.8 = 0.2 s.
  run.cpu = static_cast<double>(after.tv_sec - before.tv_sec) +
            static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
  return run;
}

// The display filter as first written, for comparison.
class WholeTextFilter {
 public:
  // Returns how many more bytes became visible with this piece. All the text so far is cleaned
  // again on each call, so the total work grows with the square of the reply's length.
  size_t Push(std::string_view piece) {
    text_ += piece;
    qx::llm::internal::Cleaned c;
    qx::llm::internal::CleanText(text_, c);
    size_t visible = qx::llm::internal::VisibleLength(c.text);
    // The guard keeps the unsigned subtraction from wrapping when the visible length shrinks. With
    // 50 bytes shown, a length of 40 returns 0, and a following 55 returns 15.
    size_t n = visible > shown_ ? visible - shown_ : 0;
    shown_ = visible;
    return n;
  }

 private:
  std::string text_;
  size_t shown_ = 0;
};

// The two overloads let TimeFilter take either filter: WholeTextFilter::Push returns a count,
// DisplayFilter::Push returns text.
size_t Count(size_t n) { return n; }
size_t Count(std::string_view s) { return s.size(); }

template <typename Filter>
double TimeFilter(const std::vector<std::string>& pieces, size_t& shown) {
  Filter f;
  shown = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& p : pieces) shown += Count(f.Push(p));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Cuts by bytes, so a multi-byte character may be split between two pieces. 25 bytes with n = 10
// give pieces of 10, 10 and 5; n must be above 0 or the loop would not advance.
std::vector<std::string> Pieces(const std::string& text, size_t n) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size(); at += n) out.push_back(text.substr(at, n));
  return out;
}

// The call opens near the start and closes just before "Done.", so almost the whole reply arrives
// while its markup is unfinished. The code inside has "<" characters of its own, which are not
// DSML tags.
std::string DsmlWrite(size_t content_bytes) {
  const std::string bar = "\xEF\xBD\x9C";
  const std::string m = bar + bar + "DSML" + bar + bar;
  std::string code;
  while (code.size() < content_bytes)
    code += "  if (v[i] < limit) { out << \"<td>\" << v[i] << \"</td>\"; }\n";
  return "Writing the file now.\n\n<" + m + "tool_calls>\n<" + m + "invoke name=\"write\">\n<" + m +
         "parameter name=\"path\" string=\"true\">out.cc</" + m + "parameter>\n<" + m +
         "parameter name=\"content\" string=\"true\">" + code + "</" + m + "parameter>\n</" + m +
         "invoke>\n</" + m + "tool_calls>\nDone.";
}

void FilterBench() {
  std::printf("\nDisplay filter, 10-byte pieces, wall time of one pass\n");
  std::printf("%-32s %12s %12s\n", "reply", "whole-text", "incremental");
  auto row = [](const char* what, size_t kb, const std::string& text, bool with_whole) {
    auto pieces = Pieces(text, 10);
    size_t a = 0, b = 0;
    double inc = TimeFilter<qx::llm::DisplayFilter>(pieces, b);
    if (with_whole) {
      double whole = TimeFilter<WholeTextFilter>(pieces, a);
      // Both passes must show the same number of bytes, or the times compare different work. This
      // checks the totals, not the text itself.
      if (a != b) std::printf("  (different visible text: %zu vs %zu bytes)\n", a, b);
      std::printf("%-18s %5zu KB      %9.1f ms %9.2f ms\n", what, kb, whole * 1e3, inc * 1e3);
    } else {
      std::printf("%-18s %5zu KB      %12s %9.2f ms\n", what, kb, "-", inc * 1e3);
    }
  };
  std::string plain;
  while (plain.size() < 4096)
    plain += "Plain prose with a comparison a < b and a tag <b>bold</b> now.\n";
  // Above 40 KB the whole-text filter is left out because of its quadratic cost: 40 KB is about
  // 4,096 pushes over 20 KB on average, some 84 MB scanned, while 800 KB would be about 82,000
  // pushes and over 30 GB.
  for (size_t kb : {10, 20, 40, 400, 800})
    row("DSML write call", kb, DsmlWrite(kb * 1024), kb <= 40);
  for (size_t kb : {10, 20, 40, 1024, 2048}) {
    std::string text;
    while (text.size() < kb * 1024) text += plain;
    row("plain text", kb, text, kb <= 40);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  std::string what = argc > 2 ? argv[2] : "all";
  std::string fake_program;
  if (argc > 3) {
    fake_program = argv[3];
  } else {
    auto self = base::ExecutablePath();
    fake_program = self ? base::Dirname(*self) + "/fake-provider" : "fake-provider";
  }
  // The filter part needs neither curl nor a provider, so it returns before any folder or process
  // is created.
  if (what == "filter") {
    FilterBench();
    return 0;
  }
  char dir_tmpl[] = "/tmp/qx-llm-bench-XXXXXX";
  std::string dir = mkdtemp(dir_tmpl);
  std::string script20 = dir + "/s20.json", script40 = dir + "/s40.json", body = dir + "/body.json";
  (void)base::WriteFileAtomic(script20, base::JsonWrite(Script(500)), 0644);
  (void)base::WriteFileAtomic(script40, base::JsonWrite(Script(1000)), 0644);
  (void)base::WriteFileAtomic(
      body,
      R"({"model":"bench-model","messages":[{"role":"user","content":"write the file"}],"stream":true,"stream_options":{"include_usage":true}})",
      0644);
  Fake f20 = StartFake(fake_program, script20);
  Fake f40 = StartFake(fake_program, script40);

  // Warm up: libcurl is loaded on first use; the page cache holds curl.
  CurlCpu(f20.url, body);
  ClientCpu(f20.url);

  std::vector<double> curl20, curl40, cli20, cli40;
  // Only the last run's byte counts are kept for the report, since every run of a stream replays
  // the same script.
  ClientRun last20, last40;
  for (int i = 0; i < runs; i++) {
    curl20.push_back(CurlCpu(f20.url, body));
    last20 = ClientCpu(f20.url);
    cli20.push_back(last20.cpu);
    curl40.push_back(CurlCpu(f40.url, body));
    last40 = ClientCpu(f40.url);
    cli40.push_back(last40.cpu);
  }
  double c20 = Median(curl20), c40 = Median(curl40), l20 = Median(cli20), l40 = Median(cli40);
  std::printf("Streaming, CPU time, median of %d runs\n", runs);
  std::printf("%-26s %10s %10s %8s\n", "stream", "curl -sN", "ChatStream", "ratio");
  std::printf("20,000 chunks (%.2f MB)    %7.1f ms %7.1f ms %7.2fx\n",
              last20.content_bytes / 1048576.0, c20 * 1e3, l20 * 1e3, l20 / c20);
  std::printf("40,000 chunks (%.2f MB)    %7.1f ms %7.1f ms %7.2fx\n",
              last40.content_bytes / 1048576.0, c40 * 1e3, l40 * 1e3, l40 / c40);
  // A cost linear in the stream's length gives about 2x here; a quadratic one would approach 4x.
  std::printf("doubling the stream: ChatStream %.2fx, curl %.2fx\n", l40 / l20, c40 / c20);
  auto lo = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf(
      "fastest runs: curl %.1f / %.1f ms, ChatStream %.1f / %.1f ms (ratios %.2fx / %.2fx, "
      "doubling %.2fx)\n",
      lo(curl20) * 1e3, lo(curl40) * 1e3, lo(cli20) * 1e3, lo(cli40) * 1e3, lo(cli20) / lo(curl20),
      lo(cli40) / lo(curl40), lo(cli40) / lo(cli20));
  // A check that the argument pieces arrived: if each reaches the hook once and unchanged, 500
  // units give 1 + 500 * 35 + 9 = 17,510 bytes.
  std::printf("(tool-argument bytes seen by the hook: %zu and %zu)\n", last20.arg_bytes,
              last40.arg_bytes);

  (void)f20.proc.SignalGroup(SIGTERM);
  (void)f40.proc.SignalGroup(SIGTERM);
  (void)f20.proc.Wait(nullptr);
  (void)f40.proc.Wait(nullptr);
  // The folder holds the providers' scripts, so it goes only after both have been signalled and
  // waited for.
  std::system(("rm -rf " + dir).c_str());

  if (what == "all") FilterBench();
  return 0;
}
