// Runs the glob or grep tool handler over one or more roots and prints what
// the tool produced, so hyperfine can time it against rg and fd and the
// script can compare the matches.
//
//   fs_bench [--flat] grep PATTERN ROOT...
//   fs_bench [--flat] glob PATTERN ROOT...
//   fs_bench write|edit CALLS
//
// write and edit time the handler on one 4 KiB file three folders deep in a
// temporary workspace under /tmp, CALLS calls each, and print the median
// time of a call next to that of a bare base::WriteFileAtomic of the same
// bytes to the same file (the floor: what any atomic replace costs), taken
// in alternation in the same run.
//
// Each root is its own workspace (no policy limits); the tool runs with its
// default search root. The artifacts store writes the complete list to
// standard output, as a long result is written in use. With --flat the
// lines are printed one match per line with the root in front
// ("ROOT/rel:n:text" for grep, "ROOT/rel" for glob), the form rg and fd
// print, for comparing.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/json_value.h"
#include "bench/bench_util.h"
#include "harness/tools/file_tools.h"

namespace {

using namespace qx::tools;

void Out(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

class StdoutArtifacts : public ArtifactStore {
 public:
  base::Result<std::string> Save(std::string_view, std::string_view text) override {
    Out(text);
    return std::string("(stdout)");
  }
};

int Usage() {
  std::fprintf(stderr,
               "usage: fs_bench [--flat] grep|glob PATTERN ROOT...\n"
               "       fs_bench write|edit CALLS\n");
  return 2;
}

double Micros(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - since)
      .count();
}

// The write or edit handler against a bare atomic replace, alternating.
int WriteEdit(const std::string& tool, int calls) {
  char tmpl[] = "/tmp/qx-fs-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string ws = tmpl;
  const std::string rel = "src/pkg/sub/file.txt";
  const std::string path = ws + "/" + rel;
  std::string text;
  while (text.size() < 4096) text += "line of text with a marker AAAA and more words\n";
  if (!base::MkdirAll(base::Dirname(path), 0755) || !base::WriteFileAtomic(path, text, 0644)) {
    return 1;
  }
  FileToolDeps deps{ws, NewFsPolicy(ws, false, false, nullptr, "/dev/null/grants.json"),
                    std::make_shared<StdoutArtifacts>()};
  auto ctx = base::Background();
  std::vector<double> tool_us, floor_us;
  for (int i = 0; i < calls; ++i) {
    // edit flips the marker back and forth so every call changes the file.
    const bool even = i % 2 == 0;
    base::Json args = tool == "write" ? base::Json{{"file_path", rel}, {"content", text}}
                                      : base::Json{{"file_path", rel},
                                                   {"old_string", even ? "AAAA" : "BBBB"},
                                                   {"new_string", even ? "BBBB" : "AAAA"},
                                                   {"replace_all", true}};
    const std::string json = base::JsonWrite(args);
    auto t0 = std::chrono::steady_clock::now();
    auto r = tool == "write" ? WriteTool(deps, ctx, json) : EditTool(deps, ctx, json);
    tool_us.push_back(Micros(t0));
    if (!r || !r->err.empty()) {
      std::fprintf(stderr, "%s failed: %s\n", tool.c_str(),
                   r ? r->text.c_str() : r.error().Message().c_str());
      return 1;
    }
    auto cur = base::ReadFile(path);
    t0 = std::chrono::steady_clock::now();
    auto floor = base::WriteFileAtomic(path, cur ? *cur : text, 0644);
    floor_us.push_back(Micros(t0));
    if (!floor) return 1;
  }
  std::system(("rm -rf " + ws).c_str());
  const double t = bench::Median(tool_us), f = bench::Median(floor_us);
  std::printf("%s: median %.1f us per call, bare atomic replace %.1f us, ratio %.2f (%d calls)\n",
              tool.c_str(), t, f, t / f, calls);
  return 0;
}

// Prints the grouped grep output as "root/rel:n:text" lines.
void FlatGrep(const std::string& root, std::string_view text) {
  std::string file;
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    size_t colon = line.find(':');
    bool is_match = colon != std::string_view::npos && colon > 0 &&
                    line.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos;
    // A heading is a path; a path made of digits and a colon would be read
    // as a match line, which the benchmark trees do not have.
    if (!is_match) {
      file = line == "." ? root : root + "/" + std::string(line);
      continue;
    }
    out += file;
    out += ':';
    out += line;
    out += '\n';
  }
  Out(out);
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  bool flat = false;
  if (i < argc && std::strcmp(argv[i], "--flat") == 0) {
    flat = true;
    ++i;
  }
  if (!flat && argc - i == 2 &&
      (std::strcmp(argv[i], "write") == 0 || std::strcmp(argv[i], "edit") == 0)) {
    return WriteEdit(argv[i], std::max(1, std::atoi(argv[i + 1])));
  }
  if (argc - i < 3) return Usage();
  std::string tool = argv[i++];
  std::string pattern = argv[i++];
  if (tool != "grep" && tool != "glob") return Usage();
  auto ctx = base::Background();
  for (; i < argc; ++i) {
    std::string root = argv[i];
    FileToolDeps deps{root, NewFsPolicy(root, false, false, nullptr, "/dev/null/grants.json"),
                      std::make_shared<StdoutArtifacts>()};
    base::Json args = {{"pattern", pattern}};
    if (flat) {
      if (tool == "grep") {
        GrepOptions opts;
        opts.pattern = pattern;
        auto got = SearchTree(ctx, root, opts);
        if (!got) {
          std::fprintf(stderr, "%s\n", got.error().Message().c_str());
          return 1;
        }
        FlatGrep(root, got->text);
      } else {
        auto got = FindGlob(ctx, root, pattern);
        if (!got) {
          std::fprintf(stderr, "%s\n", got.error().Message().c_str());
          return 1;
        }
        std::string out;
        for (const auto& m : *got) out += root + "/" + m.path + "\n";
        Out(out);
      }
      continue;
    }
    auto r = tool == "grep" ? GrepTool(deps, ctx, base::JsonWrite(args))
                            : GlobTool(deps, ctx, base::JsonWrite(args));
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      return 1;
    }
    Out(r->text);
    Out("\n");
  }
  return 0;
}
