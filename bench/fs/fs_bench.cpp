// Runs the glob or grep tool handler over one or more roots and prints what
// the tool produced, so hyperfine can time it against rg and fd and the
// script can compare the matches.
//
//   fs_bench [--flat] grep PATTERN ROOT...
//   fs_bench [--flat] glob PATTERN ROOT...
//
// Each root is its own workspace (no policy limits); the tool runs with its
// default search root. The artifacts store writes the complete list to
// standard output, as a long result is written in use. With --flat the
// lines are printed one match per line with the root in front
// ("ROOT/rel:n:text" for grep, "ROOT/rel" for glob), the form rg and fd
// print, for comparing.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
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
  std::fprintf(stderr, "usage: fs_bench [--flat] grep|glob PATTERN ROOT...\n");
  return 2;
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
