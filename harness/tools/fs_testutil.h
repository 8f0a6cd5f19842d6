// Test helpers for the file-system policy and the file tools: a temporary
// folder tree, a scripted host and an in-memory artifacts store.
// Only *_test.cpp files include this.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/tools/artifact_store.h"
#include "harness/tools/host.h"

namespace qx::tools::testutil {

// A temporary folder removed with everything below it.
class TempDir {
 public:
  // mkdtemp rewrites the six X's in place, so the template has to be a writable string, and it
  // already holds the final path when it is copied into path_.
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "qx-fs-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  // FTW_DEPTH reports a folder after its contents, so remove() finds it empty. FTW_PHYS keeps the
  // walk from following links, so a link made by Symlink is deleted while its target outside the
  // tree survives. The 16 caps the descriptors nftw holds open.
  ~TempDir() {
    ::nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const { return path_; }
  std::string Join(std::string_view rel) const { return base::JoinPath(path_, rel); }

  // Writes a file, creating its folders.
  std::string Write(std::string_view rel, std::string_view data, mode_t mode = 0644) const {
    std::string p = Join(rel);
    EXPECT_TRUE(base::MkdirAll(base::Dirname(p), 0755));
    EXPECT_TRUE(base::WriteFileAtomic(p, data, mode));
    return p;
  }
  std::string Mkdir(std::string_view rel) const {
    std::string p = Join(rel);
    EXPECT_TRUE(base::MkdirAll(p, 0755));
    return p;
  }
  // The target is stored exactly as given and need not exist, so tests can build dangling,
  // relative or looping links. Only the link's own folder is created.
  std::string Symlink(std::string_view target, std::string_view rel) const {
    std::string p = Join(rel);
    EXPECT_TRUE(base::MkdirAll(base::Dirname(p), 0755));
    EXPECT_EQ(::symlink(std::string(target).c_str(), p.c_str()), 0) << p;
    return p;
  }
  // A file that cannot be read yields a marker text instead of failing, so a test can also assert
  // that a file is absent.
  std::string Read(std::string_view rel) const {
    auto r = base::ReadFile(Join(rel));
    return r ? *r : "<missing>";
  }

 private:
  std::string path_;
};

// A host whose answers are set by the test; it records what it was asked.
class ScriptedHost : public Host {
 public:
  struct Escalation {
    std::string tool, path, permission, justification;
  };

  // Returned unchanged for each escalation until the test sets another one. It is public and set
  // without the mutex, so set it before other threads call the host.
  EscalationDecision decision;
  base::Result<Answers> answers = Answers{};

  // Returns a copy made under the lock, so the caller can inspect it while other threads still add
  // records.
  std::vector<Escalation> escalations() {
    std::lock_guard lock(mu_);
    return escalations_;
  }
  std::vector<std::vector<Question>> questions() {
    std::lock_guard lock(mu_);
    return questions_;
  }

  EscalationDecision ApproveEscalation(const base::ContextPtr&, std::string_view tool,
                                       std::string_view path, std::string_view permission,
                                       std::string_view justification) override {
    std::lock_guard lock(mu_);
    escalations_.push_back({std::string(tool), std::string(path), std::string(permission),
                            std::string(justification)});
    return decision;
  }
  PlanDecision ApprovePlan(const base::ContextPtr&, std::string_view) override { return {}; }
  // Approves without recording anything, so tests that care about tool approval cannot observe it
  // here.
  ApproveDecision ApproveTool(const base::ContextPtr&, std::string_view,
                              std::string_view) override {
    return {true, ""};
  }
  base::Result<Answers> AskUser(const base::ContextPtr&, const std::vector<Question>& qs) override {
    std::lock_guard lock(mu_);
    questions_.push_back(qs);
    return answers;
  }
  void NotifyEvent(std::string_view kind, std::string_view detail) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(kind, detail);
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<Escalation> escalations_;
  std::vector<std::vector<Question>> questions_;
};

// Keeps saved texts in memory; the returned path names the save.
class MemoryArtifacts : public ArtifactStore {
 public:
  base::Result<std::string> Save(std::string_view name, std::string_view text) override {
    std::lock_guard lock(mu_);
    saved.emplace_back(name, text);
    // The number is the count after this save, so saving "log" twice on a fresh store returns
    // "/artifacts/log-1.txt" and then "/artifacts/log-2.txt"; equal names never share a path.
    return "/artifacts/" + std::string(name) + "-" + std::to_string(saved.size()) + ".txt";
  }
  // Public and read without the mutex, so look at it only once the saving threads are done.
  std::vector<std::pair<std::string, std::string>> saved;

 private:
  std::mutex mu_;
};

}  // namespace qx::tools::testutil
