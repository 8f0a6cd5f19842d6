/*
 * Pins down what a file-system policy allows, refuses, remembers and saves, using real folders and
 * links in a temporary tree. Path resolution comes first, because the later read and write checks
 * judge the resolved location. The write tests then follow one chain: a refused write outside the
 * workspace leaves a recorded denial, a scripted host may be asked about it, and an approval may
 * add a folder grant that is stored on disk. Refusal texts are mostly compared in full or by their
 * opening words, so rewording a message means updating the tests.
 */
#include "harness/tools/fspolicy.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json_value.h"
#include "harness/tools/fs_testutil.h"

namespace qx::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::ScriptedHost;
using testutil::TempDir;

// The clean form is purely lexical. A ".." at the root is dropped, so "/../a" gives "/a", while a
// relative path keeps what it cannot cancel: in "a/b/../../.." two of the three ".." remove b and
// a, and one is left.
TEST(PathTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"./a", "a"},
      {"a/b/../../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// A workspace with a folder outside it, for the link cases.
class PolicyTest : public ::testing::Test {
 protected:
  // Only the two folders are made here. The grants file does not exist yet, so a policy starts
  // without grants unless the test writes the file first. Expectations compare these paths with
  // resolved ones, so the temporary root must itself be free of links.
  PolicyTest() {
    ws_ = root_.Mkdir("ws");
    out_ = root_.Mkdir("out");
    grants_ = root_.Join("home/grants.json");
  }
  // Policies made within one test share the same grants file, so a later one loads what an earlier
  // one granted. Without a host nobody can approve a write, and a refusal stands.
  std::shared_ptr<FsPolicy> Policy(bool observe, bool read_limit,
                                   std::shared_ptr<Host> host = nullptr) {
    return NewFsPolicy(ws_, observe, read_limit, std::move(host), grants_);
  }

  TempDir root_;
  std::string ws_, out_, grants_;
};

// In the last case ".." applies after the link is followed: to_out leads to out, its parent is the
// root, and the result is the root's ws. Cleaning the text first would wrongly give ws/ws.
TEST_F(PolicyTest, RealPathResolvesNearestExistingAncestorAndFollowsDanglingLinks) {
  root_.Symlink(out_, "ws/to_out");
  root_.Symlink(root_.Join("out/missing/file"), "ws/dangling");
  struct Case {
    std::string in, want;
  } cases[] = {
      {ws_ + "/a/b/c.txt", ws_ + "/a/b/c.txt"},
      {ws_ + "/to_out/x", out_ + "/x"},
      {ws_ + "/dangling", out_ + "/missing/file"},
      {ws_ + "/to_out/../ws", root_.path() + "/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(RealPath(c.in), c.want) << c.in;
}

TEST_F(PolicyTest, RelativePathsAreJudgedAgainstTheWorkspaceNotTheProcessDirectory) {
  auto fs = Policy(true, true);
  char old[4096];
  // Moving the process into the outside folder makes the difference visible: judged from there,
  // src/a.go would lie in out and both checks would refuse it.
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(out_.c_str()), 0);
  EXPECT_EQ(fs->Resolve("src/a.go"), ws_ + "/src/a.go");
  auto r = fs->CheckRead("src/a.go");
  EXPECT_TRUE(r) << r.error().Message();
  auto w = fs->CheckWrite("src/a.go", true);
  EXPECT_TRUE(w) << w.error().Message();
  // The working directory is shared by the whole process, so it is put back for the tests that run
  // after this one.
  ASSERT_EQ(::chdir(old), 0);
}

// Both flags are off, which shows that the answer depends on the location alone and not on the
// limits in force.
TEST_F(PolicyTest, InWorkspaceFollowsLinks) {
  root_.Symlink(ws_, "link_to_ws");
  root_.Symlink(out_, "ws/link_out");
  root_.Symlink(root_.Join("out/new.txt"), "ws/dangling_out");
  auto fs = Policy(false, false);
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {ws_, true},
      {ws_ + "/new/deeper/file.txt", true},    // missing folders
      {root_.Join("link_to_ws/a.txt"), true},  // a link into the workspace
      {ws_ + "/link_out/a.txt", false},        // a link in it pointing out
      {ws_ + "/dangling_out", false},          // dangling, pointing out
      {ws_ + "/../out/a.txt", false},
      {ws_ + "x/a.txt", false},  // a sibling with the same prefix
      {"/etc/hosts", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fs->InWorkspace(c.path), c.inside) << c.path;
}

TEST_F(PolicyTest, WorkspaceGivenThroughALinkCountsInBothForms) {
  // The policy keeps the link as the workspace name and its target as the resolved form. The shell
  // profile must list both, the given form first, since a command may use either.
  std::string link = root_.Symlink(ws_, "wslink");
  auto fs = NewFsPolicy(link, true, true, nullptr, grants_);
  EXPECT_EQ(fs->Workspace(), link);
  EXPECT_EQ(fs->WorkspaceReal(), ws_);
  EXPECT_TRUE(fs->InWorkspace(link + "/a"));
  EXPECT_TRUE(fs->InWorkspace(ws_ + "/a"));
  auto profile = fs->ShellProfile();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->workspace_paths, (std::vector<std::string>{link, ws_}));
  EXPECT_TRUE(profile->write_limit);
  EXPECT_TRUE(profile->read_limit);
  // Either limit alone confines commands, each as the policy says.
  fs->SetPolicy(false, true);
  profile = fs->ShellProfile();
  ASSERT_TRUE(profile) << "the read limit alone sandboxes commands";
  EXPECT_FALSE(profile->write_limit);
  EXPECT_TRUE(profile->read_limit);
  fs->SetPolicy(true, false);
  profile = fs->ShellProfile();
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->write_limit);
  EXPECT_FALSE(profile->read_limit);
  fs->SetPolicy(false, false);
  EXPECT_FALSE(fs->ShellProfile()) << "no sandbox without limits";
}

TEST_F(PolicyTest, CheckReadFollowsTheReadLimit) {
  auto fs = Policy(false, false);
  EXPECT_TRUE(fs->CheckRead("/etc/hosts"));
  fs->SetPolicy(false, true);
  EXPECT_EQ(fs->Limits(), (FsLimits{false, true}));
  auto r = fs->CheckRead("/etc/hosts");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "[read-policy: path \"/etc/hosts\" is outside the workspace \"" + ws_ +
                "\"; reading outside the workspace is not permitted in this mode]");
  // The file does not exist and the check still passes: the read check judges where a path lies,
  // and a missing file is left for the reading tool to report.
  EXPECT_TRUE(fs->CheckRead("a/b.txt"));
}

// Location and observation are separate rules. A grant lifts only the location rule, covers only
// direct children of its folder, and does not cover a link whose target lies elsewhere:
// out/granted/link points at out/elsewhere.txt, and out itself is not granted.
TEST_F(PolicyTest, CheckWriteRules) {
  root_.Write("ws/existing.txt", "x");
  root_.Write("out/granted/existing.txt", "x");
  root_.Mkdir("out/granted/sub");
  root_.Symlink(root_.Join("out/elsewhere.txt"), "out/granted/link");
  struct Case {
    const char* name;
    bool observe;
    std::string path;
    bool mark_read;
    bool ok;
    const char* err_start;
  } cases[] = {
      {"new file needs no read", true, "new/deep/file.txt", false, true, ""},
      {"existing file needs a read", true, "existing.txt", false, false, "refusing to modify"},
      {"existing file after a read", true, "existing.txt", true, true, ""},
      {"no observation rule when off", false, "existing.txt", false, true, ""},
      {"outside is refused in every mode", false, out_ + "/x.txt", false, false,
       "[sandbox: file access denied under write-workspace mode]"},
      {"directly in a granted folder", true, out_ + "/granted/new.txt", false, true, ""},
      {"observation also applies in a granted folder", true, out_ + "/granted/existing.txt", false,
       false, "refusing to modify"},
      {"not below a granted folder", true, out_ + "/granted/sub/x.txt", false, false, "[sandbox:"},
      {"a link in a granted folder leading out of it", false, out_ + "/granted/link", false, false,
       "[sandbox:"},
  };
  for (const auto& c : cases) {
    // A fresh policy for each case keeps a read mark from leaking into the next one; existing.txt
    // is expected to be refused without a mark and accepted with one.
    auto fs = Policy(c.observe, false);
    fs->GrantDir(out_ + "/granted");
    // Marks are looked up by resolved path, so the relative names in the table must go through
    // Resolve first.
    if (c.mark_read) fs->MarkRead(fs->Resolve(c.path));
    auto r = fs->CheckWrite(c.path, true);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_THAT(r.error().Message(), StartsWith(c.err_start)) << c.name;
    }
  }
}

// The message quotes the path as the caller wrote it, but the denial is stored under the resolved
// one: "../out/x.txt" joined to the workspace cleans to out/x.txt. Write and edit share one key,
// so either can later escalate the other's denial.
TEST_F(PolicyTest, OutsideWriteTextAndRecordedDenial) {
  auto fs = Policy(true, false);
  auto r = fs->CheckWrite("../out/x.txt", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "[sandbox: file access denied under write-workspace mode] path \"../out/x.txt\" is "
            "outside the workspace \"" +
                ws_ +
                "\"; to write it, user approval is required and was not granted (or no host is "
                "available) \xE2\x80\x94 this is final for this file");
  EXPECT_TRUE(fs->HasDenial("write", out_ + "/x.txt"));
  EXPECT_TRUE(fs->HasDenial("edit", out_ + "/x.txt"));
}

TEST_F(PolicyTest, ReadBeforeModifyText) {
  root_.Write("ws/a.txt", "x");
  auto fs = Policy(true, false);
  auto r = fs->CheckWrite("a.txt", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "refusing to modify \"a.txt\": read it first with the read tool (the default "
            "fs-observation-policy requires it). If you just created or edited it in this "
            "session, that already counts");
  EXPECT_TRUE(fs->CheckWrite("a.txt", false)) << "only when the caller asks for the rule";
  // Having written a file counts as having seen it, so the next modification needs no separate
  // read.
  fs->MarkWritten(ws_ + "/a.txt");
  EXPECT_TRUE(fs->CheckWrite("a.txt", true));
}

// Whenever the host is asked, the denial is used up, whether the answer is yes or no. Without a
// host no question is put, so the denial stays and can still back an explicit retry.
TEST_F(PolicyTest, AuthorizeWriteAsksTheHost) {
  const std::string target = out_ + "/x.txt";
  struct Case {
    const char* name;
    bool has_host;
    bool approve;
    std::string grant;
    bool ok;
    size_t asked;
    bool denial_left;
  } cases[] = {
      {"approved", true, true, "", true, 1, false},
      {"refused", true, false, "", false, 1, false},
      {"no host", false, false, "", false, 0, true},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<ScriptedHost>();
    host->decision = {c.approve, c.grant};
    // The scripted host exists even in the case without one; it is just not handed to the policy,
    // so its list of questions must stay empty.
    auto fs = Policy(true, false, c.has_host ? host : nullptr);
    auto r = fs->AuthorizeWrite("edit", target, "", "");
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_THAT(r.error().Message(), StartsWith("[sandbox: file access denied")) << c.name;
    }
    auto asked = host->escalations();
    ASSERT_EQ(asked.size(), c.asked) << c.name;
    if (!asked.empty()) {
      EXPECT_EQ(asked[0].tool, "edit");
      EXPECT_EQ(asked[0].path, target);
      EXPECT_EQ(asked[0].permission, "danger-full-access");
      EXPECT_EQ(asked[0].justification, "修改工作区外: " + target);
    }
    EXPECT_EQ(fs->HasDenial("write", target), c.denial_left) << c.name;
  }
}

TEST_F(PolicyTest, ReadBeforeModifyRefusalIsNeverTurnedIntoAPrompt) {
  root_.Write("ws/a.txt", "x");
  auto host = std::make_shared<ScriptedHost>();
  // The host would approve anything, so a prompt here would turn the refusal into a success. The
  // empty list of questions confirms that only location refusals lead to a prompt.
  host->decision = {true, ""};
  auto fs = Policy(true, false, host);
  auto r = fs->AuthorizeWrite("write", "a.txt", "", "");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("refusing to modify"));
  EXPECT_TRUE(host->escalations().empty());
}

TEST_F(PolicyTest, ApprovedGrantCoversLaterWritesAndLaterRuns) {
  auto host = std::make_shared<ScriptedHost>();
  // The second field of the decision is the folder to grant along with the approval; an empty one,
  // as in the tests above, approves a single write.
  host->decision = {true, out_};
  auto fs = Policy(true, false, host);
  ASSERT_TRUE(fs->AuthorizeWrite("write", out_ + "/a.txt", "", ""));
  EXPECT_EQ(host->escalations().size(), 1u);
  EXPECT_TRUE(fs->AuthorizeWrite("write", out_ + "/b.txt", "", ""));
  EXPECT_EQ(host->escalations().size(), 1u) << "the grant answers without a prompt";

  // A new harness on the same workspace reads the grant back; one without a
  // host still may write there.
  auto later = Policy(true, false);
  EXPECT_EQ(later->Grants(), std::vector<std::string>{out_});
  EXPECT_TRUE(later->AuthorizeWrite("write", out_ + "/c.txt", "", ""));
  EXPECT_FALSE(later->AuthorizeWrite("write", out_ + "/sub/c.txt", "", ""));
}

TEST_F(PolicyTest, GrantsLiveInTheHomeKeyedByWorkspaceAndSorted) {
  // Another workspace's grants in the same file stay as they are.
  ASSERT_TRUE(base::MkdirAll(base::Dirname(grants_), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(grants_, R"({"/other": ["/z"]})", 0644));
  auto fs = Policy(true, false);
  // The folders are added in reverse order and one has a trailing slash, so the expected text
  // proves both the sorting and the cleaning.
  fs->GrantDir(out_ + "/b/");
  fs->GrantDir(out_ + "/a");
  auto text = base::ReadFile(grants_);
  ASSERT_TRUE(text);
  std::string want = "{\n  \"/other\": [\n    \"/z\"\n  ],\n  \"" + ws_ + "\": [\n    \"" + out_ +
                     "/a\",\n    \"" + out_ + "/b\"\n  ]\n}";
  // Workspace keys are written in sorted order, so which comes first depends on where the
  // temporary folder lies. With a workspace under /tmp, "/other" sorts first and the text above
  // stands.
  if (std::string("/other") > ws_) {
    want = "{\n  \"" + ws_ + "\": [\n    \"" + out_ + "/a\",\n    \"" + out_ + "/b\"\n  ],\n" +
           "  \"/other\": [\n    \"/z\"\n  ]\n}";
  }
  EXPECT_EQ(*text, want);
}

TEST_F(PolicyTest, GrantsFileInsideTheWorkspaceIsIgnored) {
  root_.Write("ws/.kiv/grants.json", "[\"" + out_ + "\"]");
  auto fs = Policy(true, false);
  EXPECT_TRUE(fs->Grants().empty());
  // Had the planted list been honoured, out would be a granted folder and this write would pass.
  EXPECT_FALSE(fs->CheckWrite(out_ + "/x.txt", true));
}

TEST_F(PolicyTest, MalformedGrantsFileIsIgnored) {
  ASSERT_TRUE(base::MkdirAll(base::Dirname(grants_), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(grants_, "{not json", 0644));
  EXPECT_TRUE(Policy(true, false)->Grants().empty());
}

TEST_F(PolicyTest, EscalateChecksInOrder) {
  const std::string target = out_ + "/x.txt";
  auto host = std::make_shared<ScriptedHost>();
  auto fs = Policy(true, false, host);

  // No denial is recorded yet either, so getting this message shows that the justification is
  // checked first. One made only of blanks counts as missing.
  auto r = fs->AuthorizeWrite("write", target, "danger-full-access", "  ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sandbox_permissions requires a one-sentence justification");

  // The explicit retry does not run the write check itself, so it cannot create the denial it
  // depends on; an ordinary attempt has to come first.
  r = fs->AuthorizeWrite("write", target, "danger-full-access", "needed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "sandbox_permissions is only valid as a one-shot retry of an operation the sandbox "
            "just denied; there is no recorded denial for this exact write call \xE2\x80\x94 run "
            "it normally first and read the denial marker");

  // Record a denial without asking: the rejected answer.
  ASSERT_FALSE(fs->CheckWrite(target, true));
  host->decision = {false, ""};
  r = fs->AuthorizeWrite("edit", target, "danger-full-access", "needed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the user rejected the escalation for this edit call \xE2\x80\x94 stop and explain, "
            "never work around it (attempting or escalating other calls later is still allowed)");
  EXPECT_TRUE(fs->HasDenial("write", target)) << "a rejection keeps the denial";

  // The answer offers a folder as well, to show that this route ignores it. Approval here uses up
  // the denial and covers this one call.
  host->decision = {true, out_};
  r = fs->AuthorizeWrite("edit", target, "write-workspace", "needed");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->resolved, target);
  EXPECT_EQ(r->real, target);
  EXPECT_FALSE(fs->HasDenial("write", target));
  EXPECT_TRUE(fs->Grants().empty()) << "the explicit escalation grants no folder";
  auto asked = host->escalations();
  // Two questions for four calls: the first two failed before the host was reached. The requested
  // mode and the justification are passed on as given.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].permission, "write-workspace");
  EXPECT_EQ(asked[1].justification, "needed");
}

TEST_F(PolicyTest, WithoutHostTheDenialStaysForTheRetry) {
  auto fs = Policy(true, false);
  const std::string target = out_ + "/x.txt";
  ASSERT_FALSE(fs->AuthorizeWrite("write", target, "", ""));
  // The first call left its denial behind, so this retry gets past the justification and denial
  // checks and stops only at the absent host.
  auto r = fs->AuthorizeWrite("write", target, "danger-full-access", "needed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no host available to approve the escalation");
}

}  // namespace
}  // namespace qx::tools
