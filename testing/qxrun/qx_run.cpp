/*
 * Runs built programs as child processes and hands their results to tests. ProviderProgram writes
 * its script to its own TempTree, starts the server on it, reads the URL from the child's standard
 * output and then talks to it over HTTP. RunProgram instead waits for the program to end or time
 * out. Failures are recorded as non-fatal gtest expectations, and most helpers then return an
 * empty value.
 */
#include "testing/qxrun/qx_run.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "base/files.h"
#include "base/http_client.h"

namespace qx::testrun {

std::string BinDir() {
  const char* bin = std::getenv("QX_BIN_DIR");
  return bin ? bin : base::Dirname(*base::ExecutablePath()) + "/../bin";
}

TempTree::TempTree() {
  std::string tmpl = ::testing::TempDir() + "qx-run-XXXXXX";
  // mkdtemp replaces the six X's in place, so tmpl holds the real folder name only after this
  // call.
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  path_ = tmpl;
}

TempTree::~TempTree() {
  // Folders a test made unreadable or unwritable are opened up first.
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW*) {
        // Adds the owner's rights and keeps the other bits, so 0555 becomes 0755. The second walk
        // needs them to delete entries; it visits contents before their folder, and FTW_PHYS keeps
        // both walks from following symbolic links.
        if (type == FTW_D || type == FTW_DNR) ::chmod(p, (st->st_mode & 07777) | 0700);
        return 0;
      },
      16, FTW_PHYS);
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string TempTree::Join(const std::string& rel) const { return base::JoinPath(path_, rel); }

std::string TempTree::Write(const std::string& rel, const std::string& data, int mode) const {
  std::string p = Join(rel);
  EXPECT_TRUE(base::MkdirAll(base::Dirname(p), 0755));
  EXPECT_TRUE(base::WriteFileAtomic(p, data, static_cast<mode_t>(mode)));
  return p;
}

ProviderProgram::ProviderProgram(const base::Json& script) {
  std::string path = dir_.Write("script.json", base::JsonWrite(script));
  base::Command cmd;
  cmd.program = BinDir() + "/fake-provider";
  cmd.args = {path};
  cmd.std_out = base::Stdio::Pipe();
  auto p = base::Process::Start(std::move(cmd));
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return;
  proc_ = std::move(*p);
  // Blocks until the child has printed its first line, the base URL. If the child exits first,
  // read returns 0 and the loop ends.
  std::string line;
  char c;
  while (::read(proc_.StdoutFd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  url_ = line;
}

ProviderProgram::~ProviderProgram() = default;

base::Json ProviderProgram::AllRequests() const {
  base::HttpRequest req;
  req.url = url_.substr(0, url_.size() - 3) + "/_fake/requests";
  auto resp = base::DefaultHttpClient().Do(base::Background(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  if (!resp) return base::Json::array();
  return base::Json::parse(resp->body);
}

std::vector<base::Json> ProviderProgram::Requests() const {
  std::vector<base::Json> out;
  for (auto& r : AllRequests()) {
    if (r["path"].get<std::string>().ends_with("/chat/completions")) out.push_back(r["body"]);
  }
  return out;
}

void ProviderProgram::Enqueue(const base::Json& reply) const {
  base::HttpRequest req;
  req.method = "POST";
  req.url = url_.substr(0, url_.size() - 3) + "/_fake/replies";
  req.body = base::JsonWrite(reply);
  auto resp = base::DefaultHttpClient().Do(base::Background(), req);
  EXPECT_TRUE(resp && resp->status == 200) << (resp ? resp->body : resp.error().Message());
}

base::Json ToolCallReply(const std::string& id, const std::string& name, const base::Json& args) {
  // The arguments are written as JSON text inside a string, not as a nested object.
  base::Json tool{{"index", 0}, {"id", id}, {"name", name}, {"arguments", base::JsonWrite(args)}};
  return base::Json{{"steps", base::Json::array({base::Json{{"tool", tool}}})}};
}

std::string LastMessage(const base::Json& request) {
  const base::Json& msgs = request["messages"];
  // Content that is not a string, such as null or an array, yields "" as an empty list does.
  if (msgs.empty() || !msgs.back()["content"].is_string()) return "";
  return msgs.back()["content"].get<std::string>();
}

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& opts) {
  // Must outlive the run, since the child reads its standard input from a file in this folder.
  TempTree io;
  base::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.dir = opts.dir;
  cmd.env = opts.env;
  cmd.std_in = base::Stdio::File(io.Write("stdin.txt", opts.input));
  auto r =
      base::RunCapture(base::WithTimeout(base::Background(), opts.timeout).first, std::move(cmd));
  EXPECT_TRUE(r) << r.error().Message();
  // The default status of -1 marks a run that gave no result.
  if (!r) return {};
  return ProgramRun{r->status.code, r->out, r->err};
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overload a missing folder gives an empty range instead of throwing. Names
  // come in no particular order, subfolders included.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename());
  }
  return out;
}

}  // namespace qx::testrun
