// Benchmarks of `qx server` (run by hand; figures in bench/README.md).
//
//   server_bench fanout [streams] [chunks] [interval_ms] [rounds]
//     Streams concurrent conversations through an in-process service whose
//     provider stamps every chunk with its send time; each client event's
//     delay from that stamp is a sample. The same streams read straight from
//     the provider give the reference; the difference is the service's added
//     latency. Two rounds; threads and resident memory after each.
//   server_bench idle [conversations]
//     Resident memory per loaded, idle conversation; then rounds of
//     conversations created and archived, with the heap in use after each.
//   server_bench memory [rounds] [streams] [chunks] [interval_ms]
//     The `qx server` program (build/bin) alone: rounds of concurrent
//     streamed turns from the fake-provider program, each round's
//     conversations archived after it; the server process's resident
//     memory and threads after each round.
//   server_bench cpu [runs] [chunks]
//     CPU time of the `qx server` process for one streamed turn against
//     curl reading the provider's stream directly (build/bin programs).
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json_value.h"
#include "base/process.h"
#include "bench/bench_util.h"
#include "harness/llm/client.h"
#include "harness/server/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = base::Json;

// Stamps and readings must come from this one clock for a delay to mean anything. In fanout the
// provider and the readers share this process, so the difference of two values is a true elapsed
// time.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Each thread has one entry in the task directory; names starting with a dot are the directory
// links and don't count. Gives 0 if the directory can't be opened. In fanout and idle the figure
// covers provider, service and clients together, as they share the process.
int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The second number in statm is the resident size in pages. With 4096-byte pages, 2560 pages
// become 2560 * 4 / 1024 = 10 MB. Stays 0 if the file can't be read.
double RssMB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024.0) / 1024.0;
}

std::string TempDir() {
  std::string t = "/tmp/qx-server-bench-XXXXXX";
  return ::mkdtemp(t.data());
}

// A provider that streams `chunks` content deltas, each holding its send
// time, `interval` apart.
class StampProvider {
 public:
  // The handler runs long after the constructor has returned, so it copies chunks and interval.
  // Starting on port 0 lets the system pick a free port, which Addr() reports afterwards.
  StampProvider(int chunks, std::chrono::milliseconds interval) {
    http_.Handle("POST /v1/chat/completions", [=](base::ServerRequest& req,
                                                  base::ResponseWriter& w) {
      (void)req.ReadBody(1 << 24);
      if (!w.StartEventStream(200)) return;
      (void)w.WriteChunk(
          "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n");
      // The schedule is absolute: each send time is the previous one plus the interval, so time
      // spent writing does not add up. At 10 ms apart, a write that took 3 ms leaves a sleep of
      // about 7 ms; after a longer stall the sleeps return at once until the schedule is caught
      // up.
      auto next = Clock::now();
      for (int i = 0; i < chunks; ++i) {
        next += interval;
        std::this_thread::sleep_until(next);
        // The stamp is taken after the sleep, right before the write, so the pause is not part of
        // the delay. The closing bar lets Reader tell a whole number from one cut off at a chunk's
        // end. Doubled braces are fmt's escape for single ones.
        std::string c = fmt::format(
            "data: {{\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"{}|\"}}}}]}}\n\n", NowNs());
        if (!w.WriteChunk(c)) return;
      }
      (void)w.WriteChunk(
          "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
          "data: [DONE]\n\n");
    });
    base::HttpServer::Options o;
    (void)http_.Start("127.0.0.1:0");
  }
  // Depends on the port chosen by Start. Callers append /chat/completions, which gives the path
  // the handler is registered under.
  std::string URL() const { return "http://" + http_.Addr() + "/v1"; }

 private:
  base::HttpServer http_;
};

// Reads one stream, taking a latency sample for every stamp it finds after
// `marker` (the key before a delta's text).
struct Reader {
  std::vector<double> samples;  // microseconds
  // Bytes received but not yet used. Chunks need not end where events end, so an unfinished piece
  // waits here for the next Feed.
  std::string pending;
  // Differs by stream: the provider puts the text under "content", the service's events under
  // "delta".
  std::string marker;
  // Set once [DONE] has been seen; Round counts a stream that ends without it as an error, even if
  // its status was 200.
  bool ok = false;

  std::string session;  // the conversation id, when the stream names one

  // Gathers the session id, then the samples, then the end mark, all from pending, so that each
  // may be split across chunks. It never returns false.
  bool Feed(std::string_view chunk) {
    pending += chunk;
    if (session.empty()) {
      constexpr std::string_view kKey = "\"kiv:session_id\":\"";
      // The id is taken as exactly 16 characters. If the key is there but fewer than 16 characters
      // follow it, nothing is taken yet and a later call looks again.
      if (size_t k = pending.find(kKey); k != std::string::npos && k + kKey.size() + 16 <= pending.size()) {
        session = pending.substr(k + kKey.size(), 16);
      }
    }
    // Read once per chunk: stamps that arrive together are measured against the same moment, and
    // time spent parsing the earlier ones is not added to the later ones.
    int64_t now = NowNs();
    size_t pos = 0;
    while (true) {
      size_t m = pending.find(marker, pos);
      if (m == std::string::npos) break;
      size_t start = m + marker.size();
      size_t bar = pending.find('|', start);
      // Without the bar the number may be incomplete, so pos stays in front of this marker and the
      // text is kept for the next chunk.
      if (bar == std::string::npos) break;
      int64_t ts = std::strtoll(pending.c_str() + start, nullptr, 10);
      // The provider's opening event has empty content and no bar of its own, so the search runs
      // on to the first stamp's bar. strtoll then stops at the closing quote and gives 0, and no
      // sample is taken. A direct stream of 2000 chunks therefore yields 1999 samples. Nanoseconds
      // become microseconds: 250000 gives 250.
      if (ts > 0) samples.push_back((now - ts) / 1e3);
      pos = bar + 1;
    }
    pending.erase(0, pos);
    if (pending.find("[DONE]") != std::string::npos) ok = true;
    // Text without a bar is never consumed above, as with the plain tokens of the memory mode, so
    // this bounds the buffer. The tail is kept because a marker or [DONE] may have only half
    // arrived.
    if (pending.size() > 4096) pending.erase(0, pending.size() - 4096);
    return true;
  }
};

// What Round hands back after its streams have ended. Callers archive the conversations in
// sessions and add failed archive requests to errors, so that count can exceed the number of
// streams.
struct RoundResult {
  std::vector<double> samples;
  int errors = 0;
  std::vector<std::string> sessions;
  long switches = 0;  // context switches of the whole process during the round
};

// Voluntary and forced switches since the process began, over its threads. The total only grows,
// so Round takes the difference of two readings.
long ContextSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

// Runs one thread per stream over a shared client and returns when the last has finished. The
// threads hold references to the arguments and to out, which is sound because they are joined
// before the function returns.
RoundResult Round(int streams, const std::string& url, const std::string& auth,
                  const std::string& body, const std::string& marker) {
  RoundResult out;
  long switches = ContextSwitches();
  std::mutex mu;
  std::vector<std::thread> ts;
  base::HttpClient client;
  for (int i = 0; i < streams; ++i) {
    ts.emplace_back([&] {
      Reader r;
      r.marker = marker;
      base::HttpRequest req;
      req.method = "POST";
      req.url = url;
      req.body = body;
      req.headers.emplace_back("Content-Type", "application/json");
      if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
      auto got = client.Stream(base::Background(), req,
                               [&](std::string_view c) { return r.Feed(c); });
      // Each thread fills its own Reader and takes the lock once, after its stream has ended, so
      // merging never makes a running stream wait for the lock on each event.
      std::lock_guard lock(mu);
      // Transport failure, a status other than 200 and a missing [DONE] each make the stream one
      // error. The samples it did collect are still kept.
      if (!got || got->status != 200 || !r.ok) ++out.errors;
      out.samples.insert(out.samples.end(), r.samples.begin(), r.samples.end());
      if (!r.session.empty()) out.sessions.push_back(r.session);
    });
  }
  for (auto& t : ts) t.join();
  out.switches = ContextSwitches() - switches;
  return out;
}

// Takes a copy because sorting reorders it. The rank is rounded to the nearest index: for 101
// samples and p = 0.99, 99 + 0.5 is cut to index 99; for 10 samples and p = 0.5, 4.5 + 0.5 gives
// index 5. An empty set gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// Provider, service and clients all live in this process, which makes stamps comparable but also
// means that threads, memory and context switches include the bench's own share. The provider is
// declared first and so is destroyed last, after the service that calls it.
int Fanout(int streams, int chunks, int interval_ms, int rounds) {
  StampProvider provider(chunks, std::chrono::milliseconds(interval_ms));
  std::string data = TempDir();
  qx::server::Options o;
  o.data_dir = data;
  o.token = "bench";
  std::string purl = provider.URL();
  // Points the service's model client at the stamping provider. The URL is captured by value, and
  // the key can be any text since the provider does not check it.
  o.client_factory = [purl]() -> base::Result<std::shared_ptr<qx::llm::Client>> {
    return qx::llm::NewClient("stamp", purl, "k", "stamp-model");
  };
  auto srv = qx::server::Server::New(std::move(o));
  if (!srv) return std::fprintf(stderr, "%s\n", srv.error().Message().c_str()), 1;
  base::HttpServer http;
  (*srv)->Register(http);
  if (!http.Start("127.0.0.1:0")) return 1;

  std::string direct_body =
      R"({"model":"stamp-model","stream":true,"messages":[{"role":"user","content":"go"}]})";
  std::string server_body = R"({"input":"go","stream":true,"store":false})";
  std::printf("fanout: %d streams x %d chunks, %d ms apart\n", streams, chunks, interval_ms);
  for (int round = 1; round <= rounds; ++round) {
    // The direct streams finish before those through the service begin, so neither set loads the
    // other while it is measured.
    RoundResult direct = Round(streams, purl + "/chat/completions", "", direct_body,
                               "\"content\":\"");
    RoundResult through = Round(streams, "http://" + http.Addr() + "/v1/responses",
                                "Bearer bench", server_body, "\"delta\":\"");
    // Conversations stay loaded until archived: archive this round's, so
    // what remains after the round is what the service itself kept.
    base::HttpClient admin;
    for (const auto& id : through.sessions) {
      base::HttpRequest del;
      del.method = "DELETE";
      del.url = "http://" + http.Addr() + "/v1/conversations/" + id;
      del.headers.emplace_back("Authorization", "Bearer bench");
      auto r = admin.Do(base::Background(), del);
      // A failed archive shows up among the errors of the streams through the service; the
      // conversation may then still be loaded and weigh on the memory figures below.
      if (!r || r->status != 204) ++through.errors;
    }
    // Percentiles and counts are taken now because the samples are dropped before the memory is
    // read.
    double d50 = Percentile(direct.samples, 0.5), d99 = Percentile(direct.samples, 0.99);
    double t50 = Percentile(through.samples, 0.5), t99 = Percentile(through.samples, 0.99);
    size_t dn = direct.samples.size(), tn = through.samples.size();
    // The samples go before the heap is read, so it shows what the service kept.
    direct.samples = std::vector<double>();
    // Assigning a new vector gives the buffer back, while clear() would keep its capacity. With
    // 100 streams of 2000 chunks that is about 200000 doubles, or 1.6 MB, per vector.
    through.samples = std::vector<double>();
    // The added figures are differences between two percentiles, not percentiles of per-event
    // differences. The divisor is at least 1, so a round without samples does not divide by zero.
    std::printf(
        "round %d: direct p50 %.0f us p99 %.0f us (%zu samples, %d errors, %.2f context switches "
        "per event); through qx server p50 %.0f us p99 %.0f us (%zu samples, %d errors, %.2f "
        "context switches per event); added p50 %.0f us p99 %.0f us; threads %d, RSS %.1f MB, "
        "heap in use %.1f MB\n",
        round, d50, d99, dn, direct.errors, direct.switches / std::max<double>(1, dn), t50, t99,
        tn, through.errors, through.switches / std::max<double>(1, tn), t50 - d50, t99 - d99,
        Threads(), RssMB(), mallinfo2().uordblks / 1048576.0);
    // What the allocator holds free (in arenas and thread caches) against
    // what is live: trimming returns the free pages, live data stays.
    struct mallinfo2 mi = mallinfo2();
    // Must follow the printout above, whose RSS still includes free pages. The free amount printed
    // next was read before the trim, the RSS after it; the next round starts from the trimmed
    // heap.
    malloc_trim(0);
    std::printf("         heap free in arenas %.1f MB; RSS after malloc_trim %.1f MB\n",
                mi.fordblks / 1048576.0, RssMB());
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("         load average %.1f\n", load[0]);
    std::fflush(stdout);
  }
  (void)http.Shutdown(base::Background());
  (*srv)->Close();
  // Stream and archive errors are printed but do not change the exit status; only a failed setup
  // returns 1.
  return 0;
}

int Idle(int n) {
  // One chunk and no pause, so a turn ends almost at once and the run measures what a conversation
  // leaves behind, not streaming.
  StampProvider provider(1, std::chrono::milliseconds(0));
  std::string data = TempDir();
  qx::server::Options o;
  o.data_dir = data;
  o.token = "bench";
  std::string purl = provider.URL();
  o.client_factory = [purl]() -> base::Result<std::shared_ptr<qx::llm::Client>> {
    return qx::llm::NewClient("stamp", purl, "k", "stamp-model");
  };
  auto srv = qx::server::Server::New(std::move(o));
  if (!srv) return 1;
  base::HttpServer http;
  (*srv)->Register(http);
  if (!http.Start("127.0.0.1:0")) return 1;
  base::HttpClient client;
  // Sends a request without streaming and waits for the whole answer, so conversations are made
  // one at a time. True means status 200.
  auto create = [&] {
    base::HttpRequest req;
    req.method = "POST";
    req.url = "http://" + http.Addr() + "/v1/responses";
    req.body = R"({"input":"hello"})";
    req.headers.emplace_back("Authorization", "Bearer bench");
    auto r = client.Do(base::Background(), req);
    return r && r->status == 200;
  };
  // Keeps one-time costs of the first requests out of the baseline. These ten conversations stay
  // loaded until the first archive_all.
  for (int i = 0; i < 10; ++i) create();
  double before = RssMB();
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += create();
  double after = RssMB();
  // Growth is shared over the n requested, not the ok ones: 12 MB more for 100 conversations
  // prints as 123 KB each. A low ok count makes the figure too small.
  std::printf("idle: %d conversations loaded (%d ok): RSS %.1f MB -> %.1f MB, %.0f KB each\n", n,
              ok, before, after, (after - before) * 1024 / n);
  // Churn on one thread: conversations created and archived, round after
  // round; what stays is what the service keeps.
  auto archive_all = [&] {
    base::HttpRequest list;
    list.url = "http://" + http.Addr() + "/v1/conversations";
    list.headers.emplace_back("Authorization", "Bearer bench");
    auto r = client.Do(base::Background(), list);
    if (!r) return;
    base::Json listed = base::Json::parse(r->body);
    for (const auto& c : listed["data"]) {
      // The mere presence of the key marks a conversation as already archived, whatever its value,
      // so later rounds don't delete it again.
      if (c.contains("archived")) continue;
      base::HttpRequest del;
      del.method = "DELETE";
      del.url = "http://" + http.Addr() + "/v1/conversations/" + c["id"].get<std::string>();
      del.headers.emplace_back("Authorization", "Bearer bench");
      (void)client.Do(base::Background(), del);
    }
  };
  archive_all();
  std::printf("churn: after archiving all: RSS %.1f MB\n", RssMB());
  // Each round ends with its conversations archived, so the rounds should be compared with one
  // another: growth from round to round points to something kept per conversation.
  for (int round = 1; round <= 5; ++round) {
    for (int i = 0; i < n; ++i) create();
    archive_all();
    std::printf("churn: round %d (%d created and archived): RSS %.1f MB, heap in use %.1f MB, threads %d\n", round, n,
                RssMB(), mallinfo2().uordblks / 1048576.0, Threads());
  }
  (void)http.Shutdown(base::Background());
  (*srv)->Close();
  return 0;
}

// CPU seconds (user + system) of a process from /proc.
double ProcCpuMs(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The program name in parentheses may itself hold spaces or parentheses, so splitting starts
  // after the last one. Skipping two characters, the parenthesis and a space, lands on the state.
  size_t rp = s.rfind(')');
  if (rp == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t pos = rp + 2;
  while (pos < s.size()) {
    size_t sp = s.find(' ', pos);
    if (sp == std::string::npos) sp = s.size();
    fields.push_back(s.substr(pos, sp - pos));
    pos = sp + 1;
  }
  // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  // The result is in milliseconds. At 100 ticks per second, 25 ticks are 250 ms and nothing finer
  // than 10 ms can be seen, so a turn needs many chunks to give a usable figure.
  return ticks * 1000.0 / sysconf(_SC_CLK_TCK);
}

// The system counts a child here only once it has ended and been waited for. The provider and
// server still run during the measurements, so the difference around RunCurl is curl's alone, its
// start-up included.
double ChildrenCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Reads byte by byte so that nothing beyond the newline is taken from the pipe and the next call
// starts at the next line. Blocks until a line is there; at end of input or on an error it returns
// what it has, perhaps nothing.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// The first argument is the program name itself. Returns the raw wait status, not an exit code.
int RunCurl(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("curl", argv.data());
    // Reached only if curl could not be started. _exit skips the parent's exit handlers and its
    // copied, unflushed output.
    _exit(127);
  }
  // The wait also makes curl's CPU time appear in ChildrenCpuMs, so it has to finish before the
  // second reading.
  int st = 0;
  ::waitpid(pid, &st, 0);
  return st;
}

// The order of the set-up matters: the provider prints its URL, the URL goes into the settings,
// and the server starts after the settings are written. Reading each program's first line also
// waits until it has got that far.
int Cpu(const std::string& bin, int runs, int chunks) {
  std::string home = TempDir();
  Json step = Json{{"text", "token "}};
  Json script = {{"default", {{"steps", Json::array({{{"repeat", chunks}, {"steps", Json::array({step})}}})}}}};
  std::string script_path = base::JoinPath(home, "script.json");
  (void)base::WriteFileAtomic(script_path, base::JsonWrite(script), 0644);
  base::Command pc;
  pc.program = bin + "/fake-provider";
  pc.args = {script_path};
  pc.std_out = base::Stdio::Pipe();
  auto provider = base::Process::Start(std::move(pc));
  if (!provider) return 1;
  std::string purl = ReadLine(provider->StdoutFd());
  Json settings = {{"providers", {{"fake", {{"type", "openai"}, {"base_url", purl}, {"api_key", "k"}, {"models", Json::array({"fake-model"})}}}}},
                   {"default", "fake/fake-model"}};
  (void)base::WriteFileAtomic(base::JoinPath(home, "settings.json"), base::JsonWrite(settings), 0600);
  base::Command sc;
  sc.program = bin + "/qx";
  sc.args = {"server", "-addr", "127.0.0.1:0", "-token", "bench"};
  sc.env = {"KIV_HOME=" + home};
  sc.std_out = base::Stdio::Pipe();
  auto server = base::Process::Start(std::move(sc));
  if (!server) return 1;
  std::string first = ReadLine(server->StdoutFd());
  const std::string pre = "🚀 qx server 已启动: http://";
  std::string addr = first.substr(pre.size(), first.size() - pre.size() - 13);
  // With -token there is no token line: the data and access lines follow.
  for (int i = 0; i < 2; ++i) ReadLine(server->StdoutFd());

  std::string direct_body =
      R"({"model":"fake-model","stream":true,"messages":[{"role":"user","content":"go"}]})";
  std::vector<double> curl_ms, server_ms;
  // One pass more than asked for, as the first is thrown away. Each pass runs curl on the
  // provider, then on the server, so both medians see the same conditions.
  for (int i = 0; i < runs + 1; ++i) {
    double c0 = ChildrenCpuMs();
    RunCurl({"curl", "-sN", "-H", "Content-Type: application/json", "-d", direct_body,
             purl + "/chat/completions"});
    double c1 = ChildrenCpuMs();
    double s0 = ProcCpuMs(server->Pid());
    RunCurl({"curl", "-sN", "-H", "Authorization: Bearer bench", "-d",
             R"({"input":"go","stream":true})", "http://" + addr + "/v1/responses"});
    // Read as soon as curl has exited; work the server does for the turn after that falls outside
    // this sample.
    double s1 = ProcCpuMs(server->Pid());
    if (i == 0) continue;  // warm-up
    curl_ms.push_back(c1 - c0);
    server_ms.push_back(s1 - s0);
  }
  double cm = bench::Median(curl_ms), sm = bench::Median(server_ms);
  std::printf("cpu: %d chunks, %d runs: curl reading the provider %.1f ms, qx server for one "
              "streamed turn %.1f ms, ratio %.2fx\n",
              chunks, runs, cm, sm, sm / cm);
  (void)server->Terminate(std::chrono::seconds(5));
  (void)provider->Terminate(std::chrono::seconds(5));
  return 0;
}

// VmRSS (MB) and Threads of a process, from /proc.
std::pair<double, int> ProcMemory(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  // Both stay 0 if the process is gone or its status can't be read.
  double rss = 0;
  int threads = 0;
  while (std::getline(f, line)) {
    // rfind at position 0 tests whether the line starts with the key, and 6 is the key's length.
    // The value is in kB, so 20480 gives 20 MB; atof skips the blanks before it and stops at the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) threads = std::atoi(line.c_str() + 8);
  }
  return {rss, threads};
}

// Here the server is a process of its own, so unlike in Fanout its memory and threads exclude the
// provider and the reading clients.
int Memory(const std::string& bin, int rounds, int streams, int chunks, int interval_ms) {
  std::string home = TempDir();
  // The delay comes before each token and the pair is repeated, so a stream lasts about chunks *
  // interval_ms: 2000 at 10 ms is some 20 seconds.
  Json steps = Json::array({Json{{"delay_ms", interval_ms}}, Json{{"text", "token "}}});
  Json script = {{"default", {{"steps", Json::array({{{"repeat", chunks}, {"steps", steps}}})}}}};
  std::string script_path = base::JoinPath(home, "script.json");
  (void)base::WriteFileAtomic(script_path, base::JsonWrite(script), 0644);
  base::Command pc;
  pc.program = bin + "/fake-provider";
  pc.args = {script_path};
  pc.std_out = base::Stdio::Pipe();
  auto provider = base::Process::Start(std::move(pc));
  if (!provider) return 1;
  std::string purl = ReadLine(provider->StdoutFd());
  Json settings = {{"providers", {{"fake", {{"type", "openai"}, {"base_url", purl}, {"api_key", "k"}, {"models", Json::array({"fake-model"})}}}}},
                   {"default", "fake/fake-model"}};
  (void)base::WriteFileAtomic(base::JoinPath(home, "settings.json"), base::JsonWrite(settings), 0600);
  base::Command sc;
  sc.program = bin + "/qx";
  sc.args = {"server", "-addr", "127.0.0.1:0", "-token", "bench"};
  sc.env = {"KIV_HOME=" + home};
  // Passes the allocator's arena limit on to the server when it is set for the bench, so runs with
  // different limits can be compared.
  if (const char* arenas = std::getenv("MALLOC_ARENA_MAX")) {
    sc.env.push_back(std::string("MALLOC_ARENA_MAX=") + arenas);
  }
  sc.std_out = base::Stdio::Pipe();
  auto server = base::Process::Start(std::move(sc));
  if (!server) return 1;
  std::string first = ReadLine(server->StdoutFd());
  const std::string pre = "🚀 qx server 已启动: http://";
  std::string addr = first.substr(pre.size(), first.size() - pre.size() - 13);
  for (int i = 0; i < 2; ++i) ReadLine(server->StdoutFd());

  auto [rss0, threads0] = ProcMemory(server->Pid());
  std::printf("memory: qx server, %d rounds of %d streams x %d chunks (%d ms apart); at start RSS "
              "%.1f MB, %d threads\n",
              rounds, streams, chunks, interval_ms, rss0, threads0);
  std::string url = "http://" + addr;
  for (int round = 1; round <= rounds; ++round) {
    // The tokens carry no stamps, so no samples come back; Round serves here to make the load,
    // count errors and collect the ids to archive.
    RoundResult r = Round(streams, url + "/v1/responses", "Bearer bench",
                          R"({"input":"go","stream":true,"store":false})", "\"delta\":\"");
    base::HttpClient admin;
    for (const auto& id : r.sessions) {
      base::HttpRequest del;
      del.method = "DELETE";
      del.url = url + "/v1/conversations/" + id;
      del.headers.emplace_back("Authorization", "Bearer bench");
      auto got = admin.Do(base::Background(), del);
      if (!got || got->status != 204) ++r.errors;
    }
    // Read after the archiving, so the figure shows what the server holds once the round's
    // conversations are closed.
    auto [rss, threads] = ProcMemory(server->Pid());
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("round %d: %d errors; qx server RSS %.1f MB, %d threads; load average %.1f\n", round,
                r.errors, rss, threads, load[0]);
    std::fflush(stdout);
  }
  (void)server->Terminate(std::chrono::seconds(5));
  (void)provider->Terminate(std::chrono::seconds(5));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "fanout";
  // A missing argument takes the default; one that is not a number becomes 0 through atoi.
  auto arg = [&](int i, int dflt) { return argc > i ? std::atoi(argv[i]) : dflt; };
  if (mode == "fanout") return Fanout(arg(2, 100), arg(3, 2000), arg(4, 10), arg(5, 2));
  if (mode == "idle") return Idle(arg(2, 100));
  if (mode == "memory") {
    // The qx and fake-provider programs are looked for in the directory of this one.
    std::string bin = base::Dirname(base::AbsPath(argv[0]));
    return Memory(bin, arg(2, 8), arg(3, 100), arg(4, 2000), arg(5, 10));
  }
  if (mode == "cpu") {
    std::string bin = base::Dirname(base::AbsPath(argv[0]));
    return Cpu(bin, arg(2, 11), arg(3, 20000));
  }
  std::fprintf(stderr, "usage: server_bench fanout|idle|memory|cpu [...]\n");
  return 2;
}
