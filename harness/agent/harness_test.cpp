/*
 * Builds harnesses in temporary workspaces and checks what the root agent, its sub-agents and the
 * model client end up with. Tools are executed straight through an agent's registry, so no test
 * runs a model turn. The tests share process-wide state: the environment installed before the
 * first test sets KIV_HOME, which has to happen before any harness is built because the first
 * build loads the shared plugin manager, and that manager is closed after the last test. The two
 * closing tests start real shell processes and look at the process table through /proc, so they
 * depend on Linux.
 */
#include "harness/agent/harness.h"

#include <signal.h>
#include <unistd.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/json.h"
#include "harness/agent/history.h"
#include "harness/agent/prompt.h"
#include "re2/re2.h"
#include "harness/tools/catalogue.h"
#include "harness/tools/fs_testutil.h"
#include "testing/fakeprovider/fake_provider.h"

namespace qx::agent {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tools::testutil::TempDir;

// The process's plugin manager is loaded by the first harness built: give
// this test program a harness home of its own whose plugin folder holds one
// plugin, a bash MCP server offering the tool "probe".
class PluginHome : public ::testing::Environment {
 public:
  void SetUp() override {
    // The variable must be set before the first Build, and the folder has to outlive every harness
    // that uses the plugin started from it. The script cuts the request id out of the raw line:
    // from {"id":7,"method":"tools/list"} it drops everything up to "id": and then everything from
    // the first comma or brace, leaving 7. A message that matches neither case gets no reply, and
    // the loop ends when its standard input closes. Mode 0755 makes the script executable.
    home_ = std::make_unique<TempDir>();
    home_->Write("plugins/prober", R"SH(#!/bin/bash
while IFS= read -r line; do
  id=${line#*\"id\":}; id=${id%%[,\}]*}
  case "$line" in
    *'"method":"initialize"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-06-18"}}\n' "$id" ;;
    *'"method":"tools/list"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[{"name":"probe"}]}}\n' "$id" ;;
  esac
done
)SH",
                 0755);
    ::setenv("KIV_HOME", home_->path().c_str(), 1);
  }
  void TearDown() override {
    // The shared manager is closed first, so the plugin is ended while the folder holding its
    // script still exists.
    plugin::Manager::CloseShared();
    home_.reset();
  }

 private:
  // Held by pointer so that the folder's life runs from SetUp to TearDown, not for as long as the
  // environment object exists.
  std::unique_ptr<TempDir> home_;
};
// The variable exists only to make the registration run during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const kPluginHome = ::testing::AddGlobalTestEnvironment(new PluginHome);

// Fills in what a test left unset. Default settings keep Build from loading the user's settings
// file, and the client points at a loopback address because nothing is sent to it. The workspace
// is always overwritten with the given folder. Options come by value, so a test can pass the same
// object again or read it afterwards.
std::unique_ptr<Harness> BuildIn(const TempDir& dir, Options opts = {}) {
  opts.workspace = dir.path();
  if (!opts.settings) opts.settings = config::Settings{};
  if (!opts.client) opts.client = llm::NewClient("p", "http://127.0.0.1:9/v1", "", "model-a");
  auto h = Harness::Build(std::move(opts));
  EXPECT_TRUE(h) << h.error().Message();
  return std::move(*h);
}

TEST(Harness, PluginToolsReachTheRootAndEverySubAgent) {
  TempDir dir;
  auto h = BuildIn(dir);
  ASSERT_TRUE(h->Plugins());
  EXPECT_TRUE(h->PluginWarnings().empty());
  EXPECT_TRUE(h->Root().registry().Has("probe"));
  auto child = h->NewChild(h->Root(), "tests", {});
  EXPECT_TRUE(child->registry().Has("probe"));

  // The shared manager is already loaded in this process by now, so this shows that no_plugins
  // keeps both it and its tools out of a later harness.
  Options off;
  off.no_plugins = true;
  auto bare = BuildIn(dir, std::move(off));
  EXPECT_FALSE(bare->Plugins());
  EXPECT_FALSE(bare->Root().registry().Has("probe"));
}

TEST(Harness, CacheKeysAreFreshAndReachTheClient) {
  TempDir dir;
  auto a = BuildIn(dir);
  auto b = BuildIn(dir);
  EXPECT_NE(a->CacheKey(), b->CacheKey());
  EXPECT_TRUE(RE2::FullMatch(a->CacheKey(), "kiv-[0-9a-f]{32}")) << a->CacheKey();
  EXPECT_EQ(a->Client()->CacheKey(), a->CacheKey());
  // An empty key is ignored: were it stored, the prefix check would fail. The next call shows that
  // a real key reaches the current client at once, without SwitchClient.
  a->SetCacheKey("");
  EXPECT_THAT(a->CacheKey(), StartsWith("kiv-"));
  a->SetCacheKey("kiv-restored");
  EXPECT_EQ(a->Client()->CacheKey(), "kiv-restored");
}

TEST(Harness, RootPromptAndTools) {
  TempDir dir;
  Options o;
  // A disabled tool has to vanish from both places the model could learn of it: the registry and
  // the tool list in the system text.
  o.disabled_tools = {"grep"};
  auto h = BuildIn(dir, o);
  auto names = h->Root().registry().Registered();
  EXPECT_THAT(names, Contains("read"));
  EXPECT_THAT(names, Contains("ask_user_question"));
  EXPECT_THAT(names, Contains("set_policy"));
  EXPECT_THAT(names, Not(Contains("grep")));
  std::string sys = h->Root().SystemText();
  EXPECT_THAT(sys, StartsWith(DefaultIdentity()));
  EXPECT_THAT(sys, HasSubstr("Your working directory is " + dir.path() + "."));
  EXPECT_THAT(sys, HasSubstr("- read: "));
  EXPECT_THAT(sys, HasSubstr("- ask_user_question: "));
  EXPECT_THAT(sys, Not(HasSubstr("- grep: ")));
  EXPECT_THAT(sys, HasSubstr("You are a coding agent powered by the model-a model.\n"));
  // A fresh root's history is exactly one message, the system text itself.
  EXPECT_EQ(h->Root().History().size(), 1u);
  EXPECT_EQ(h->Root().History()[0].content, sys);
}

TEST(Harness, CustomPromptReplacesOnlyTheIdentity) {
  TempDir dir;
  Options o;
  // The text already ends in a blank line, and the next heading is expected right after it, so
  // joining the sections must not leave a second one.
  o.system_prompt = "Be terse.\n\n";
  auto h = BuildIn(dir, o);
  std::string sys = h->Root().SystemText();
  EXPECT_THAT(sys, StartsWith("Be terse.\n\n## 内置工具使用说明"));
  EXPECT_THAT(sys, Not(HasSubstr(DefaultIdentity())));
  EXPECT_THAT(sys, HasSubstr("## 运行环境\n"));
}

TEST(Harness, SwitchClientRewritesOnlyTheModelSentence) {
  TempDir dir;
  auto h = BuildIn(dir);
  std::string before = h->Root().SystemText();
  auto next = llm::NewClient("q", "http://127.0.0.1:9/v1", "", "model-b");
  h->SwitchClient(next);
  std::string after = h->Root().SystemText();
  // Comparing the whole text with the rewritten earlier one makes any other change to the prompt
  // fail the test, which a search for the new model name alone would miss.
  EXPECT_EQ(after, RewriteModelSentence(before, "model-b"));
  EXPECT_THAT(after, HasSubstr("powered by the model-b model.\n"));
  EXPECT_EQ(h->Root().Client(), next);
  EXPECT_EQ(next->CacheKey(), h->CacheKey());
  EXPECT_THAT(h->ManagedEnv(), Contains("KIV_MODEL=model-b"));
  EXPECT_THAT(h->ManagedEnv(), Contains("VEL_WORKSPACE=" + dir.path()));
}

TEST(Harness, SetPolicyNormalisesAndApplies) {
  TempDir dir;
  auto h = BuildIn(dir);
  EXPECT_EQ(h->Policy(), "");
  EXPECT_FALSE(h->Fs()->Limits().observe);
  // Normalising drops the spaces and puts write-workspace before read-workspace whatever the input
  // order, and the result is returned as well as stored.
  EXPECT_EQ(h->SetPolicy(" read-workspace | write-workspace "), "write-workspace|read-workspace");
  EXPECT_EQ(h->Policy(), "write-workspace|read-workspace");
  EXPECT_EQ(h->Settings().policy, "write-workspace|read-workspace");
  EXPECT_EQ(h->Fs()->Limits(), (tools::FsLimits{true, true}));
  EXPECT_EQ(h->SetPolicy("off"), "off");
  EXPECT_EQ(h->Fs()->Limits(), (tools::FsLimits{false, false}));
}

TEST(Harness, SettingsDriveStepsAndHost) {
  TempDir dir;
  Options o;
  o.settings = config::Settings{};
  o.settings->max_steps = 7;
  o.settings->auto_approve = true;
  o.settings->compact_threshold = -1;
  auto h = BuildIn(dir, o);
  // Options leave max_steps at 0 here, so the settings' 7 applies. Further down an explicit 3 wins
  // over the same 7.
  EXPECT_EQ(h->Root().MaxSteps(), 7);
  EXPECT_EQ(h->Root().CompactThreshold(), -1);
  auto host = std::dynamic_pointer_cast<tools::NoopHost>(h->Root().Host());
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->auto_approve());
  Options o2;
  o2.max_steps = 3;
  o2.settings = o.settings;
  EXPECT_EQ(BuildIn(dir, o2)->Root().MaxSteps(), 3);
}

TEST(Harness, SubagentPromptToolsAndQuestionRefusal) {
  TempDir dir;
  auto h = BuildIn(dir);
  // The seed is the root's system message plus one user message. NewChild drops the first and puts
  // its own system text in front, so the child's history again has two entries.
  std::vector<llm::Message> seed = h->Root().History();
  llm::Message user;
  user.role = "user";
  user.content = "earlier work";
  seed.push_back(user);
  auto child = h->NewChild(h->Root(), "tests", seed);
  std::string sys = child->SystemText();
  EXPECT_THAT(
      sys, HasSubstr("## 子代理身份\nYou are running as a background subagent (label \"tests\")."));
  EXPECT_THAT(sys, Not(HasSubstr("- ask_user_question: ")));
  EXPECT_THAT(child->registry().Registered(), Not(Contains("set_policy")));
  auto hist = child->History();
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0].content, sys);
  EXPECT_EQ(hist[1].content, "earlier work");
  // The tool stays registered for a sub-agent although its prompt does not list it, so a model
  // that calls it anyway gets the explanation instead of an unknown-tool error.
  tools::Result r = child->registry().Execute(base::Background(), "ask_user_question",
                                              R"({"questions":[{"id":"a","question":"b"}]})");
  EXPECT_EQ(r.err, kSubagentAskRefusal);
  // The child follows the root's plan mode.
  EXPECT_FALSE(child->InPlanMode());
}

// Every catalogue tool answers for the root and for a sub-agent; none is
// turned away as unknown. The tools of packages still being built are
// listed, and the list is checked too, so a registration that lands makes
// this test ask for the name to be taken off.
TEST(Harness, EveryCatalogueToolIsRegistered) {
  // While this is empty, each catalogue tool must be registered for both agents, apart from the
  // root-only ones in the sub-agent.
  const std::set<std::string> not_yet_built = {};
  // Tools a sub-agent does not get at all.
  const std::set<std::string> root_only = {"create_goal",     "enter_plan_mode", "get_goal",
                                           "ralph",           "set_policy",      "update_goal"};
  TempDir dir;
  auto h = BuildIn(dir);
  auto child = h->NewChild(h->Root(), "probe", {});
  for (Agent* a : {&h->Root(), child.get()}) {
    auto names = a->registry().Registered();
    for (const llm::Tool& t : tools::Catalogue()) {
      // The loop moves on before the Execute check, since a tool the sub-agent lacks cannot be
      // expected to answer there.
      if (a == child.get() && root_only.count(t.name)) {
        EXPECT_THAT(names, Not(Contains(t.name))) << t.name << " given to a sub-agent";
        continue;
      }
      if (not_yet_built.count(t.name)) {
        EXPECT_THAT(names, Not(Contains(t.name))) << t.name << " is registered now";
        continue;
      }
      EXPECT_THAT(names, Contains(t.name));
      // Empty arguments are refused by each tool itself, before it acts.
      tools::Result r = a->registry().Execute(base::Background(), t.name, "{}");
      EXPECT_THAT(r.text, Not(StartsWith("error: unknown tool"))) << t.name;
    }
  }
}

TEST(Harness, TodoChangesAreRootEvents) {
  TempDir dir;
  auto h = BuildIn(dir);
  std::vector<std::string> events;
  h->Root().SetOnEvent([&](std::string_view kind, std::string_view detail) {
    if (kind == "todos") events.emplace_back(detail);
  });
  auto child = h->NewChild(h->Root(), "worker", {});
  const std::string list = R"([{"content":"a","status":"pending"}])";
  EXPECT_EQ(h->Root().registry().Execute(base::Background(), "todo_write",
                                         R"({"todos":)" + list + "}").text,
            "todo list updated (1 item)");
  EXPECT_EQ(child->registry().Execute(base::Background(), "todo_write", R"({"todos":[]})").text,
            "todo list updated (0 items)");
  h->Root().Reset();
  // The root's handler sees the sub-agent's write because both agents share one task list. Order
  // and payload matter: the root's list, the sub-agent's empty list as [], then null from Reset,
  // which tells a cleared list from one written empty.
  EXPECT_EQ(events, (std::vector<std::string>{list, "[]", "null"}));
}

TEST(Harness, SkillsInThePromptAndTheTool) {
  TempDir dir;
  dir.Write(".kiv/skills/usage/SKILL.md", "# How to use qx\nStep one.\n");
  dir.Write(".kiv/skills/deploy/SKILL.md", "Deploy carefully\n");
  Options o;
  o.default_skill = "usage";
  auto h = BuildIn(dir, o);
  std::string sys = h->Root().SystemText();
  // The default skill appears in full and again in the list. Descriptions come from the first line
  // without its heading mark, and deploy precedes usage although it was written second.
  EXPECT_THAT(sys, HasSubstr("\n## 默认技能（已加载全文）\n# How to use qx\nStep one.\n\n"
                             "\n## 可用技能（skill 工具加载全文）\n- deploy: Deploy carefully\n"
                             "- usage: How to use qx\n\n## 运行环境\n"));
  EXPECT_EQ(h->Root().registry().Execute(base::Background(), "skill", R"({"name":"deploy"})").text,
            "skill \"deploy\" loaded; follow its instructions for the task at hand:\n\n"
            "Deploy carefully\n");
  // A catalogue given by the caller replaces the folders.
  Options given;
  // The skill folders are still in the workspace, so the missing heading shows that the empty
  // catalogue was used in their place.
  given.skills = std::make_shared<tools::SkillCatalog>();
  auto bare = BuildIn(dir, given);
  EXPECT_THAT(bare->Root().SystemText(), Not(HasSubstr("## 可用技能")));
}

TEST(Harness, PolicyAsksTheRootsCurrentHost) {
  // A front end that installs its own host after the build is the one asked
  // for a write outside the workspace.
  struct Recorder : tools::NoopHost {
    int asked = 0;
    tools::EscalationDecision ApproveEscalation(const base::ContextPtr&, std::string_view,
                                                std::string_view, std::string_view,
                                                std::string_view) override {
      ++asked;
      // The default decision is not an approval, so the write is expected to fail with an error.
      return {};
    }
  };
  TempDir dir, outside;
  Options o;
  o.settings = config::Settings{};
  o.settings->policy = "write-workspace";
  auto h = BuildIn(dir, o);
  auto rec = std::make_shared<Recorder>();
  // The file-system policy was set up during Build, so it must look up the root's host at the time
  // of the call for this one to be asked.
  h->Root().SetHost(rec);
  std::string target = outside.Join("x.txt");
  tools::Result r = h->Root().registry().Execute(
      base::Background(), "write",
      base::JsonWrite(base::Json{{"file_path", target}, {"content", "hi"}}));
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(rec->asked, 1);
}

TEST(Harness, CloseEndsJobsAndRemovesArtifacts) {
  TempDir dir;
  auto h = BuildIn(dir);
  std::string folder = h->Artifacts()->Dir();
  EXPECT_EQ(::access(folder.c_str(), F_OK), 0);
  EXPECT_THAT(h->Root().registry().Registered(), Contains("bash"));
  // A background command that would outlive us, with a child of its own.
  std::string pidfile = dir.Join("pids");
  // BASHPID is the subshell's own pid, where $$ would give the outer shell's, and exec keeps that
  // pid, so the file names the sleep itself. The pipe to cat makes it a child within the command's
  // process group, so ending only the outer shell would not be enough.
  tools::Result r = h->Root().registry().Execute(
      base::Background(), "bash",
      base::JsonWrite(
          base::Json{{"command", "(echo $BASHPID > " + pidfile + "; exec sleep 300) | cat"},
                     {"run_in_background", true}}));
  ASSERT_TRUE(r.err.empty()) << r.err;
  // The file exists (empty) before the shell writes the pid and its newline.
  std::string pid_text;
  for (int i = 0; i < 500 && !pid_text.ends_with("\n"); ++i) {
    ::usleep(10000);
    pid_text = base::ReadFile(pidfile).value_or("");
  }
  ASSERT_TRUE(pid_text.ends_with("\n")) << pid_text;
  pid_t sleeper = std::stoi(pid_text);
  auto alive = [](pid_t pid) {
    // A zombie waiting for init to reap it counts as ended.
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    // The state letter follows the command name, which may itself contain parentheses, hence the
    // search for the last one. In "123 (sleep) S 1" it is at index 10 and the state at 12.
    size_t p = stat->rfind(')');
    return p != std::string::npos && p + 2 < stat->size() && (*stat)[p + 2] != 'Z';
  };
  for (int i = 0; i < 200 && !alive(sleeper); ++i) ::usleep(10000);
  EXPECT_TRUE(alive(sleeper));
  h->Close();
  EXPECT_NE(::access(folder.c_str(), F_OK), 0);
  // There is no waiting loop here: the process must be gone by the time Close returns.
  EXPECT_FALSE(alive(sleeper));
  h->Close();  // idempotent
}

// Programs that left the command's process group (a new session, a double
// fork) are reparented to the program as their subreaper, and Close ends and
// reaps them.
TEST(Harness, CloseEndsWhatCommandsLeftBehind) {
  // Without this, orphaned processes would be reparented to some process above this one, and
  // Descendants could not find them. The setting stays with the test process.
  ASSERT_TRUE(base::BecomeSubreaper());
  TempDir dir;
  Options o;
  o.end_descendants_on_close = true;
  auto h = BuildIn(dir, o);
  // The pid keeps the marker distinct from that of another run of the tests on the same machine.
  const std::string marker = "qxleftbehind" + std::to_string(::getpid());
  auto with_marker = [&] {
    std::vector<pid_t> out;
    for (pid_t pid : base::Descendants()) {
      auto cmdline = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmdline && cmdline->find(marker) != std::string::npos) out.push_back(pid);
    }
    return out;
  };
  // The marker is passed as the inner shell's $0, so it shows in the command line without
  // affecting the loop. The redirections keep the loops from holding the command's output open
  // after it returns.
  const std::string loop = "sh -c 'while :; do sleep 1; done' " + marker + " >/dev/null 2>&1";
  // Three ways of being left behind: a new session, a subshell that exits and orphans its child,
  // and the same with SIGTERM ignored. An ignored signal stays ignored across exec, so the third
  // loop survives SIGTERM and ends only with the SIGKILL that follows kDescendantGrace, 2 seconds
  // later.
  tools::Result r = h->Root().registry().Execute(
      base::Background(), "bash",
      base::JsonWrite(base::Json{
          {"command", "setsid " + loop + " & (" + loop + " &); (trap '' TERM; " + loop + " &)"}}));
  ASSERT_TRUE(r.err.empty()) << r.err;
  std::vector<pid_t> left;
  // The command returns without waiting for its background parts, so the loops may appear late;
  // polling allows about 5 seconds for all three.
  for (int i = 0; i < 500 && left.size() < 3; ++i) {
    ::usleep(10000);
    left = with_marker();
  }
  // A loop's shell between fork and exec of its sleep shows the marker too,
  // so a fourth process can be seen for a moment.
  ASSERT_GE(left.size(), 3u);
  h->Close();
  EXPECT_TRUE(with_marker().empty());
  for (pid_t pid : left) EXPECT_FALSE(base::ProcessExists(pid)) << pid;  // reaped, too
  for (pid_t pid : with_marker()) ::kill(pid, SIGKILL);  // never leak past a failure
}

}  // namespace
}  // namespace qx::agent
