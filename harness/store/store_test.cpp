/*
 * Runs the session store against real files in throwaway folders under /tmp and checks what lands
 * on disk, what comes back and which errors are reported. A test usually builds a store on its own
 * temporary root, saves through it or plants files by hand, then compares file text, folder
 * entries or loaded messages. Two things make the expected names exact: the time zone is pinned
 * before main runs, and a clock that stands still makes new sessions compete for the same second.
 * Planted files are used where a save could not produce the case, such as cut JSON, FIFOs, links
 * and oversized files.
 */
#include "harness/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/llm/message_testutil.h"

namespace qx::store {
namespace {

using llm::Message;
using std::chrono::system_clock;

// File names follow the local time; the tests pin the zone (a POSIX zone
// string, so no zone database is needed): UTC+8.
const bool kZone = [] {
  // POSIX zone strings count the offset westward, so "-8" means eight hours ahead of UTC. The
  // string has no daylight rule, so each local time names exactly one moment and names convert
  // back without ambiguity. Being the initializer of a namespace constant, this runs before main
  // and so before a test starts a thread; setenv must not race with readers of the environment.
  setenv("TZ", "CST-8", 1);
  // localtime_r is not required to look at TZ by itself, so the new zone is loaded here.
  tzset();
  return true;
}();

// A fresh folder for one test, removed with its contents when the object goes out of scope. Tests
// declare it first, so it is destroyed last, after the stores that work in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qx-store-XXXXXX";
    // mkdtemp replaces the X's in the argument itself and returns that pointer, so the template
    // must be a writable array; path_ takes a copy before the array goes away.
    path_ = mkdtemp(tmpl);
  }
  // The path goes to the shell unquoted, which works because it holds only the fixed prefix and
  // the characters mkdtemp picks. rm removes links themselves without entering them, and it copes
  // with the FIFOs some tests create.
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// 2026-01-02 03:04:05 UTC, 11:04:05 in the pinned zone.
system_clock::time_point T0() { return system_clock::from_time_t(1767323045); }

// A clock that gives the same moment on each call. New sessions named by it start their search at
// the same second, so name collisions happen on purpose instead of by luck.
Store::Clock Fixed(system_clock::time_point t) {
  return [t] { return t; };
}

using llm::testutil::Msg;

// Names in a folder, sorted because readdir promises no order. A folder that cannot be opened
// gives an empty list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d)) {
      std::string n = e->d_name;
      // Only the two standard entries are dropped. Other dot names stay, so a leftover
      // ".session-<hex>.tmp" file shows up in the comparisons.
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The mask drops the file type bits that st_mode also carries, so the result compares directly
// with values such as 0644.
mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A failed read becomes "<message>" instead of ending the test: it cannot equal a JSON text, and
// the failed comparison then prints the cause.
std::string Read(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : "<" + t.error().Message() + ">";
}

TEST(StoreNames, LocalTimeForm) {
  EXPECT_EQ(SessionFileName(T0()), "session-20260102-110405.json");
  EXPECT_EQ(ParseSessionTime("session-20260102-110405.json"), T0());
  // Prefix and suffix are optional for the parser: it strips them when present and needs the 15
  // characters that remain.
  EXPECT_EQ(ParseSessionTime("20260102-110405"), T0());
  // The names fail for different reasons: month 13, 30 February, hour 24, 13 characters instead of
  // 15, a letter among the digits, an underscore as separator, and no time at all.
  for (std::string bad :
       {"session-20261302-110405.json", "session-20260230-110405.json",
        "session-20260102-240000.json", "session-20260102-1104.json",
        "session-2026010a-110405.json", "session-20260102_110405.json", "notes.json"}) {
    EXPECT_EQ(ParseSessionTime(bad), system_clock::time_point{}) << bad;
  }
  // 2024 divides by 4 and not by 100, so February has 29 days and the name must parse.
  EXPECT_NE(ParseSessionTime("session-20240229-000000.json"), system_clock::time_point{});
}

TEST(Store, SavesRewritesAndStartsAnewAfterReset) {
  TempDir tmp;
  Store store(tmp.path(), Fixed(T0()));
  // Set before the first save, so the key is part of each text this store writes and of the
  // encodings compared with them.
  store.SetCacheKey("kiv-abc");
  std::vector<Message> ms = {Msg("system", "sys"), Msg("user", "one")};
  auto p1 = store.SaveSession(ms);
  ASSERT_TRUE(p1) << p1.error().Message();
  EXPECT_EQ(*p1, tmp.path() + "/.kiv/sessions/session-20260102-110405.json");
  EXPECT_EQ(store.CurrentPath(), *p1);

  ms.push_back(Msg("assistant", "two"));
  auto p2 = store.SaveSession(ms);
  ASSERT_TRUE(p2);
  EXPECT_EQ(*p2, *p1);  // same session, same file
  // Kept until after the reset, to show that the next session leaves this file alone.
  std::string text = Read(*p1);
  EXPECT_EQ(text, EncodeSession(ms, "kiv-abc"));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(Mode(*p1), 0644u);
  EXPECT_EQ(Mode(store.Dir()), 0755u);

  // A shorter history (compacted) replaces the longer text whole; the
  // store's reused buffer adds nothing of the last save.
  std::vector<Message> compacted = {Msg("system", "sys"), Msg("user", "[conversation summary] s")};
  ASSERT_TRUE(store.SaveSession(compacted));
  EXPECT_EQ(Read(*p1), EncodeSession(compacted, "kiv-abc"));
  // Puts the longer history back, so the file again equals `text` for the comparison after the
  // reset.
  ASSERT_TRUE(store.SaveSession(ms));

  store.ResetCurrent();
  EXPECT_EQ(store.CurrentPath(), "");
  // The clock still says 11:04:05 and that name is taken by the first session, so this one gets
  // 11:04:06.
  auto p3 = store.SaveSession({Msg("user", "three")});
  ASSERT_TRUE(p3);
  EXPECT_NE(*p3, *p1);
  EXPECT_EQ(Read(*p1), text);  // the old session stays as it was
  // Nothing but the two sessions is left in the folder.
  EXPECT_EQ(Entries(store.Dir()), (std::vector<std::string>{"session-20260102-110405.json",
                                                            "session-20260102-110406.json"}));
}

// Sessions started within one second must not overwrite each other: the
// later ones move on to the next free seconds, keeping the name form and
// the start order.
TEST(Store, SessionsInTheSameSecondKeepTheirOwnFiles) {
  TempDir tmp;
  Store a(tmp.path(), Fixed(T0()));
  Store b(tmp.path(), Fixed(T0()));
  auto pa = a.SaveSession({Msg("user", "from a")});
  auto pb = b.SaveSession({Msg("user", "from b")});
  // The search begins at the clock's second again, not after a's last name: 05 is a's own first
  // file, 06 belongs to b, so the next save lands on 07.
  a.ResetCurrent();
  auto pc = a.SaveSession({Msg("user", "a again")});
  ASSERT_TRUE(pa && pb && pc);
  EXPECT_EQ(base::Basename(*pa), "session-20260102-110405.json");
  EXPECT_EQ(base::Basename(*pb), "session-20260102-110406.json");
  EXPECT_EQ(base::Basename(*pc), "session-20260102-110407.json");
  // Listing sorts by name alone; moving on by whole seconds is what makes name order match the
  // order in which these sessions began.
  std::vector<SessionInfo> list = a.ListSessions(0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].title, "a again");
  EXPECT_EQ(list[1].title, "from b");
  EXPECT_EQ(list[2].title, "from a");
  // Rewrites stay in each session's own file.
  ASSERT_TRUE(b.SaveSession({Msg("user", "from b"), Msg("assistant", "ok")}));
  // b's second save went to b's current file, so the first session of a still holds just its one
  // message.
  EXPECT_EQ(Read(*pa), EncodeSession({Msg("user", "from a")}, ""));
}

// Each store has its own mutex, so the locks do not keep these threads apart. Only the rename that
// refuses to replace does, with each loser trying the next second.
TEST(Store, ConcurrentNewSessionsNeverShareAFile) {
  TempDir tmp;
  constexpr int kStores = 8;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kStores; i++)
    stores.push_back(std::make_unique<Store>(tmp.path(), Fixed(T0())));
  // Sized before the threads start: each one writes only its own element, so the vector needs no
  // lock and never reallocates under them.
  std::vector<std::string> paths(kStores);
  {
    // The inner block ends the life of the jthreads, whose destructors join. Without it the paths
    // would be read while saves are still running.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kStores; i++) {
      // The index is captured by value because the loop changes it while threads run; the shared
      // vectors are captured by reference.
      threads.emplace_back([&, i] {
        auto p = stores[i]->SaveSession({Msg("user", "task " + std::to_string(i))});
        if (p) paths[i] = *p;
      });
    }
  }
  // Two failed saves would leave two empty paths that fall together here. A single failure would
  // still look distinct, and is caught by the content check below.
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), size_t{kStores});
  for (int i = 0; i < kStores; i++) {
    EXPECT_EQ(Read(paths[i]), EncodeSession({Msg("user", "task " + std::to_string(i))}, ""));
  }
  EXPECT_EQ(Entries(stores[0]->Dir()).size(), size_t{kStores});  // no pending files left
}

// The root is a regular file at first, so the sessions folder cannot be made below it and the save
// fails before a session file exists.
TEST(Store, FailedFirstSaveLeavesNoCurrentFile) {
  TempDir tmp;
  std::string root = tmp.path() + "/ws";
  ASSERT_TRUE(base::WriteFileAtomic(root, "not a folder", 0644));
  Store store(root, Fixed(T0()));
  auto p = store.SaveSession({Msg("user", "x")});
  EXPECT_FALSE(p);
  // The current path is set only once the file has been created, so the next save starts from
  // scratch instead of rewriting a file that never came to be.
  EXPECT_EQ(store.CurrentPath(), "");
  // With the file gone, the same store must recover without a reset; the root itself is now
  // missing and has to be made along with the folders below it.
  ASSERT_EQ(unlink(root.c_str()), 0);
  ASSERT_TRUE(store.SaveSession({Msg("user", "x")}));
  EXPECT_NE(store.CurrentPath(), "");
}

TEST(Store, LoadsFiles) {
  TempDir tmp;
  Store store(tmp.path(), Fixed(T0()));
  // The sessions folder does not exist yet. Reading does not create it, and its absence counts as
  // having no session, not as an error.
  auto none = store.LatestSessionFull();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->messages.empty());

  auto missing = Store::LoadSessionFull(tmp.path() + "/nope.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->messages.empty());

  // The file reads without trouble but its JSON is cut, so the failure comes from decoding and
  // carries the prefix with the path.
  std::string bad = tmp.path() + "/bad.json";
  ASSERT_TRUE(base::WriteFileAtomic(bad, "{\"messages\": [", 0644));
  auto err = Store::LoadSessionFull(bad);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Message().starts_with("解析会话 " + bad + ": ")) << err.error().Message();

  auto dir_read = Store::LoadSessionFull(tmp.path());
  EXPECT_FALSE(dir_read);  // a read error other than a missing file is returned

  // A file in the exact form, as an earlier run wrote it.
  ASSERT_TRUE(base::MkdirAll(store.Dir(), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(store.Dir() + "/session-20260101-090000.json", R"({
 "version": 1,
 "system": "You are qx.",
 "cache_key": "kiv-00ff",
 "messages": [
  {
   "role": "user",
   "content": "run \u003ctests\u003e"
  },
  {
   "role": "assistant",
   "reasoning": "run them",
   "tool_calls": [
    {
     "id": "call_1",
     "type": "function",
     "function": {
      "name": "bash",
      "arguments": "{\"command\":\"make test\"}"
     }
    }
   ]
  },
  {
   "role": "tool",
   "content": "ok",
   "tool_call_id": "call_1",
   "name": "bash"
  }
 ]
})",
                                    0644));
  // Written last but older by name: the newest session is chosen by name, not by modification
  // time.
  ASSERT_TRUE(base::WriteFileAtomic(
      store.Dir() + "/session-20251231-090000.json",
      R"({"version":1,"messages":[{"role":"user","content":"older"}]})", 0644));
  auto latest = store.LatestSessionFull();
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(latest->system, "You are qx.");
  EXPECT_EQ(latest->cache_key, "kiv-00ff");
  ASSERT_EQ(latest->messages.size(), 3u);
  EXPECT_EQ(latest->messages[0].content, "run <tests>");
  EXPECT_EQ(latest->messages[1].reasoning, "run them");
  ASSERT_EQ(latest->messages[1].tool_calls.size(), 1u);
  // The arguments are a JSON text stored inside a JSON string; one level of quoting is removed and
  // the inner text is left as text.
  EXPECT_EQ(latest->messages[1].tool_calls[0].Arguments(), R"({"command":"make test"})");
  EXPECT_EQ(latest->messages[2].tool_call_id, "call_1");
  EXPECT_EQ(latest->messages[2].name, "bash");
}

// A session saved while a turn was paused ends with a call that has no
// result. The store gives it back exactly so: repairing it is the agent's
// business.
TEST(Store, ResumedSessionKeepsAnUnansweredToolCall) {
  TempDir tmp;
  Store store(tmp.path(), Fixed(T0()));
  Message a = Msg("assistant", "");
  llm::ToolCall c1, c2;
  c1.id = "call_1";
  c1.function = {"read", R"({"path":"a"})"};
  c2.id = "call_2";
  c2.function = {"ask_user", R"({"questions":[]})"};
  // Two calls in one assistant message, while the tool message below answers only call_1.
  a.tool_calls = {c1, c2};
  Message r = Msg("tool", "contents");
  r.tool_call_id = "call_1";
  r.name = "read";
  ASSERT_TRUE(store.SaveSession({Msg("system", "s"), Msg("user", "go"), a, r}));

  // A second store on the same root shares no memory with the first, so the result comes from the
  // file alone.
  auto got = Store(tmp.path()).LatestSessionFull();
  ASSERT_TRUE(got);
  // Four messages were saved and three come back here: the system message is not part of this
  // list, so index 1 is the assistant's.
  ASSERT_EQ(got->messages.size(), 3u);
  EXPECT_EQ(got->messages[1].tool_calls.size(), 2u);
  EXPECT_EQ(got->messages[1].tool_calls[1].id, "call_2");
  EXPECT_EQ(got->messages[2].tool_call_id, "call_1");
  EXPECT_EQ(got->messages.back().role, "tool");
}

TEST(Store, ListsNewestFirstWithTitles) {
  TempDir tmp;
  Store store(tmp.path());
  ASSERT_TRUE(base::MkdirAll(store.Dir(), 0755));
  for (int i = 0; i < 30; i++) {
    // The days run from 10 to 39, all two digits, so text order follows i. From i = 22 on the day
    // is past 31 and the name is no date, yet it is still listed and sorted.
    std::string name = "session-202601" + std::to_string(10 + i) + "-120000.json";
    ASSERT_TRUE(base::WriteFileAtomic(store.Dir() + "/" + name,
                                      EncodeSession({Msg("user", "task " + std::to_string(i))}, ""),
                                      0644));
  }
  std::vector<SessionInfo> top = store.ListSessions(20);
  ASSERT_EQ(top.size(), 20u);
  EXPECT_EQ(top[0].name, "session-20260139-120000.json");  // does not parse as a date
  EXPECT_EQ(top[0].title, "task 29");
  EXPECT_FALSE(top[0].HasTime());
  // Twenty entries down from day 39 end at day 20, which is i = 10.
  EXPECT_EQ(top[19].title, "task 10");
  EXPECT_EQ(top[19].path, store.Dir() + "/session-20260120-120000.json");
  EXPECT_EQ(top[19].when, ParseSessionTime("20260120-120000"));
  EXPECT_TRUE(top[19].HasTime());
  EXPECT_EQ(store.ListSessions(0).size(), 30u);
  // Zero and negative limits both mean no limit, and a limit above the number of files changes
  // nothing.
  EXPECT_EQ(store.ListSessions(-1).size(), 30u);
  EXPECT_EQ(store.ListSessions(31).size(), 30u);
}

TEST(Store, TitlesReadFromTheEndMatchTheWholeFile) {
  TempDir tmp;
  Store store(tmp.path());
  ASSERT_TRUE(base::MkdirAll(store.Dir(), 0755));
  const std::string name = "session-20260110-120000.json";
  const std::string path = store.Dir() + "/" + name;
  // Longer than the 4096 bytes read from the end, so when this answer comes last, the user message
  // before it lies outside that part.
  const std::string long_answer(6000, 'a');
  Message with_calls = Msg("assistant", "calling");
  // Together with the 6000 characters of the first answer this takes the file past 8192 bytes, the
  // size above which the title is first looked for in the tail. The fourth turn is thus the first
  // to use that path; shorter sessions are read whole.
  with_calls.reasoning = std::string(3000, 'r');
  llm::ToolCall call;
  call.id = "c1";
  call.type = "function";
  call.function.name = "read";
  call.function.arguments = R"({"path":"x"})";
  with_calls.tool_calls.push_back(call);
  // A session as it grows: its title changes with each user message, and
  // the one holding the title lies in the file's last 4 KiB or before it.
  const std::vector<Message> turns = {
      Msg("user", "first task"),
      Msg("assistant", long_answer),
      Msg("user", "second task\nmore"),
      with_calls,
      Msg("tool", "file text"),
      Msg("user", "[system notice] settled"),
      Msg("assistant", "text that quotes \n  {\n   \"role\": \"user\", \"content\": \"fake\"}"),
      Msg("user", "   \n  "),
      Msg("assistant", long_answer),
      Msg("user", std::string(5000, 'u') + " long"),
      Msg("assistant", "short"),
      Msg("user", "third task"),
  };
  std::vector<Message> session;
  for (const Message& m : turns) {
    // The same file is rewritten after each added message, so the cut at 4096 bytes from the end
    // falls in a different place as the session grows.
    session.push_back(m);
    const std::string text = EncodeSession(session, "");
    // Adds the number of messages so far to a failure report, which tells the rounds apart.
    SCOPED_TRACE(session.size());
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644));
    std::vector<SessionInfo> list = store.ListSessions(0);
    ASSERT_EQ(list.size(), 1u);
    // The expected title is computed from the messages in memory. Listing shows the file name when
    // the title is empty, so the expectation makes the same switch.
    std::string want = SessionTitle(session);
    if (want.empty()) want = name;
    EXPECT_EQ(list[0].title, want);
    // Second reference: decoding the complete text must agree with what the listing found,
    // whichever way it read the file.
    auto whole = DecodeSessionTitle(text);
    ASSERT_TRUE(whole);
    EXPECT_EQ(list[0].title, whole->empty() ? name : *whole);
  }
  // A file whose end is damaged is read whole and listed by its name.
  std::string text = EncodeSession(session, "");
  // Removes the closing characters, so the JSON is incomplete. The file is still far above 8192
  // bytes, so the tail is tried first and must not yield a title from the damaged text.
  text.resize(text.size() - 3);
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644));
  std::vector<SessionInfo> list = store.ListSessions(0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, name);
  EXPECT_FALSE(list[0].error.empty());
}

TEST(Store, UnreadableFilesAreListedByName) {
  TempDir tmp;
  Store store(tmp.path());
  const std::string dir = store.Dir();
  ASSERT_TRUE(base::MkdirAll(dir + "/session-20260105-000000.json", 0755));  // a folder: skipped
  struct File {
    std::string name, text;
  };
  for (const File& f : std::vector<File>{
           {"session-20260101-000000.json", R"({"messages":[{"role":"user","content":"good"}]})"},
           {"session-20260102-000000.json", "{ truncated"},
           {"session-20260103-000000.json", ""},
           {"session-20260104-000000.json",
            R"({"messages":[{"role":"assistant","content":"no user"}]})"},
           {"notes.txt", "not a session"}}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + f.name, f.text, 0644));
  }
  // A link is not a folder, so its name is listed; opening follows it and finds no target.
  ASSERT_EQ(symlink("/nonexistent/x.json", (dir + "/session-20260106-000000.json").c_str()), 0);

  std::vector<SessionInfo> list = store.ListSessions(0);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : list) got.emplace_back(s.name, s.title);
  // Five of the seven entries remain: the folder is skipped despite its fitting name, and
  // notes.txt lacks the ".json" ending.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"session-20260106-000000.json", "session-20260106-000000.json"},
                     {"session-20260104-000000.json", "session-20260104-000000.json"},
                     {"session-20260103-000000.json", "session-20260103-000000.json"},
                     {"session-20260102-000000.json", "session-20260102-000000.json"},
                     {"session-20260101-000000.json", "good"},
                 }));
  // The newest is a dangling link: it loads as no session.
  auto latest = store.LatestSessionFull();
  // A missing target counts as a missing file, which loads as empty data without an error. The
  // search therefore stops at the link and does not go on to the older sessions.
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->messages.empty());
}

// A command that replaced the sessions folder (or .kiv) with a link to an
// outside folder gets nothing written there: the save fails and says why.
TEST(Store, PlantedLinkForTheSessionsFolderIsRefused) {
  TempDir tmp;
  const std::string ws = tmp.path() + "/ws", outside = tmp.path() + "/outside";
  ASSERT_TRUE(base::MkdirAll(ws, 0755));
  ASSERT_TRUE(base::MkdirAll(outside, 0755));
  struct Case {
    const char* name;
    std::string link;  // replaced by a link to `outside`
  } cases[] = {{"sessions", ws + "/.kiv/sessions"}, {".kiv", ws + "/.kiv"}};
  for (const auto& c : cases) {
    Store store(ws, Fixed(T0()));
    // Makes the real folders and a current file, so the save after the swap takes the rewriting
    // path and not the creating one.
    auto first = store.SaveSession({Msg("user", "one")});
    ASSERT_TRUE(first) << first.error().Message();
    // Swapped under the running session: the rewrite is refused ...
    ASSERT_EQ(std::system(("rm -rf " + ws + "/.kiv").c_str()), 0);
    // The rm above took .kiv too. For the "sessions" case it must exist again to hold the link;
    // for the ".kiv" case the parent is the workspace, which is still there.
    ASSERT_TRUE(base::MkdirAll(base::Dirname(c.link), 0755));
    ASSERT_EQ(symlink(outside.c_str(), c.link.c_str()), 0);
    auto again = store.SaveSession({Msg("user", "one"), Msg("assistant", "two")});
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().Message(),
              c.link + " is a symbolic link, not a folder; refusing to use it");
    // ... and so is a new session.
    store.ResetCurrent();
    // Without a current file the save takes the creating path, which opens the folder separately
    // and must refuse as well.
    EXPECT_FALSE(store.SaveSession({Msg("user", "three")})) << c.name;
    // Hidden names are included, so this also shows that no pending file was written through the
    // link.
    EXPECT_EQ(Entries(outside), std::vector<std::string>{}) << c.name;
    // Reading through the link is refused too.
    EXPECT_FALSE(store.LatestReadableSession(5)) << c.name;
    // Removes only the link, so the next round can make real folders in its place.
    ASSERT_EQ(unlink(c.link.c_str()), 0);
  }
}

// Loading never blocks on a FIFO nor reads a huge file.
TEST(Store, LoaderRefusesWhatIsNotASessionFile) {
  TempDir tmp;
  const std::string fifo = tmp.path() + "/fifo.json", big = tmp.path() + "/big.json";
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // One byte above the limit of 1073741824. Extending with ftruncate leaves a hole, so on file
  // systems with sparse files the test needs almost no disk space.
  ASSERT_EQ(ftruncate(fd, (off_t{1} << 30) + 1), 0);
  close(fd);
  struct Case {
    std::string path, want;
  } cases[] = {
      {fifo, "read " + fifo + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {big, "read " + big + ": file too large (1073741825 bytes, the limit is 1073741824)"},
  };
  for (const auto& c : cases) {
    auto r = Store::LoadSessionFull(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// A corrupt newest session does not hide the older ones: resuming names it
// and takes the newest that reads.
TEST(Store, LatestReadableSessionPassesOverUnreadableFiles) {
  TempDir tmp;
  Store store(tmp.path());
  const std::string dir = store.Dir();
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/session-20260101-000000.json",
                                    R"({"messages":[{"role":"user","content":"older"}]})", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/session-20260102-000000.json",
                                    R"({"messages":[{"role":"user","content":"good"}]})", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/session-20260103-000000.json", "{ cut", 0644));
  ASSERT_EQ(mkfifo((dir + "/session-20260104-000000.json").c_str(), 0644), 0);

  // Ten tries are allowed and three are used: 04 is a FIFO, 03 is cut, 02 reads. The search stops
  // there, so 01 is never opened.
  auto latest = store.LatestReadableSession(10);
  ASSERT_TRUE(latest) << latest.error().Message();
  ASSERT_EQ(latest->data.messages.size(), 1u);
  EXPECT_EQ(latest->data.messages[0].content, "good");
  EXPECT_EQ(latest->path, dir + "/session-20260102-000000.json");
  ASSERT_EQ(latest->unreadable.size(), 2u);
  EXPECT_EQ(latest->unreadable[0].first, dir + "/session-20260104-000000.json");
  EXPECT_EQ(latest->unreadable[0].second.Message(),
            "read " + dir + "/session-20260104-000000.json: not a regular file");
  // A file that reads but does not decode has the parse prefix, while the FIFO above failed on
  // opening and keeps its plain read error.
  EXPECT_TRUE(latest->unreadable[1].second.Message().starts_with("解析会话 " + dir));

  // The newest alone is an error; a bounded search may find nothing.
  EXPECT_FALSE(store.LatestSessionFull());
  // Both tries go to 04 and 03. Running out of tries is a successful result with empty data, so a
  // caller has to look at `unreadable` to tell it from having no sessions.
  auto two = store.LatestReadableSession(2);
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->data.messages.empty());
  EXPECT_EQ(two->unreadable.size(), 2u);

  // The list marks them.
  auto list = store.ListSessions(0);
  // Listing keeps the unreadable files in their places by name, so the first readable one is at
  // index 2.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].error, "read " + dir + "/session-20260104-000000.json: not a regular file");
  EXPECT_FALSE(list[1].error.empty());
  EXPECT_EQ(list[2].error, "");
  EXPECT_EQ(list[2].title, "good");
}

}  // namespace
}  // namespace qx::store
