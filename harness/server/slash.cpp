/*
 * Recognises a command at the start of a user's text, carries it out on a session, and turns
 * conversations into summaries. Parse splits the text for both IsSlashCommand and RunSlashCommand,
 * which picks the branch by the command word and hands back a reply, a prompt or an error.
 * CompactInPlace and HandleCompact share BuildTranscript and Summarize: the first writes the
 * summary back into the root agent, the second wraps it with token usage for the HTTP client.
 * InstallPlugin narrows a probed release to one file before it downloads.
 */
#include "harness/server/slash.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "harness/agent/compact.h"
#include "harness/agent/goals.h"
#include "harness/config/config.h"
#include "harness/plugin/plugin.h"
#include "harness/selfupdate/selfupdate.h"
#include "base/json_reader.h"
#include "harness/server/api.h"
#include "harness/server/server.h"

namespace qx::server {
namespace {

using base::Json;

// Parse matches these byte for byte, so case counts. A new entry also needs its branch in
// RunSlashCommand, or it ends in the error at the bottom there.
constexpr std::string_view kCommands[] = {"/init", "/plan", "/compact", "/goal", "/skill", "/plugin"};

constexpr std::string_view kInitPrompt =
    "/init 任务：请扫描当前工作区，理解项目的结构与技术栈，然后在工作区根目录创建或更新 "
    "AGENTS.md，内容包括：项目概览、常用命令、目录结构与分层，以及协作者必须遵守的硬性约束；"
    "如果 AGENTS.md 已存在，请在其基础上修订完善，而不是推倒重写；完成后简要总结所做的改动。";

constexpr std::string_view kSummaryLead = "以下是此前对话的压缩摘要（原始历史已被压缩替换）：\n\n";

std::string SkillPrompt(std::string_view purpose) {
  std::string out = "/skill 任务：创建一个新技能，用途描述：";
  out += purpose;
  out +=
      "\n要求：\n"
      "1. 根据用途描述拟定一个简短的 kebab-case 技能名（例如 export-csv）；\n"
      "2. 在工作区写入 .kiv/skills/<name>/SKILL.md：YAML front matter 含 name 与 description"
      "（description 即上面的用途描述），正文说明该技能何时适用以及执行步骤；\n"
      "3. 校验文件已写入、front matter 可以解析，且没有同名技能冲突；\n"
      "4. 完成后报告技能名与文件路径，并说明技能目录随会话加载，无需另行安装。";
  return out;
}

// The length of the first word of `s` (which starts with no white space).
size_t WordEnd(std::string_view s) {
  // Steps rune by rune, not byte by byte, so a multi-byte space ends the word too: for "/goal"
  // followed by U+3000 (three bytes) the result is 5.
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (base::IsSpaceRune(r)) break;
    i += n;
  }
  return i;
}

// The command word and the argument: the rest of the text after the word,
// trimmed (it may span several lines). Empty word: not a command.
struct Parsed {
  std::string_view word;
  std::string_view arg;
};
// The views point into the caller's text, so they are valid only as long as that buffer.
Parsed Parse(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return {};
  // The trimmed line is a slice of the text, so the pointer difference is its offset. For "  /plan
  // on  " it is 2; with the 5 bytes of the word the argument starts at 7 and trims to "on".
  size_t start = static_cast<size_t>(trimmed.data() - text.data());
  std::string_view word = trimmed.substr(0, WordEnd(trimmed));
  for (std::string_view c : kCommands) {
    if (word == c) return {word, base::TrimSpace(text.substr(start + word.size()))};
  }
  return {};
}

// Without an argument this only reports the goal. A goal that cannot be created gives an ordinary
// reply with the reason, not an error, so the request still completes.
std::string GoalReply(agent::Agent& root, agent::GoalState& goals, std::string_view arg) {
  if (arg.empty()) {
    std::string state = goals.Marshal();
    if (state.empty()) return "（当前无 goal）\n设定: /goal <目标描述>";
    return "当前 goal：\n" + state;
  }
  auto g = agent::CreateGoalFor(root, goals, arg, 0);
  if (!g) {
    return "设定失败：" + g.error().Message() +
           "\n（已有活动 goal 时先让模型 update_goal complete，或用 /goal 查看）";
  }
  return fmt::format(
      "goal 已设定并进入自动推进（round_limit={}）：\n目标：{}\n\n"
      "模型会在每轮结束后自动续跑，直至完成/阻塞/达到轮次上限。",
      g->round_limit, g->objective);
}

// The argument is compared in lower case, so "OFF" works. Any other word fails before SetPlanMode
// is called and leaves the mode as it was.
base::Result<std::string> PlanReply(agent::Agent& root, std::string_view arg) {
  std::string a = base::ToLower(arg);
  if (a.empty() || a == "on" || a == "1" || a == "true") {
    root.SetPlanMode(true);
    return std::string("计划模式已开启：模型将先呈计划（exit_plan_mode），批准后再实施。");
  }
  if (a == "off" || a == "0" || a == "false") {
    root.SetPlanMode(false);
    return std::string("计划模式已退出。");
  }
  return base::Fail("用法: /plan [on|off]（缺省开启；再次 /plan off 退出）");
}

// The bytes of the member `key` of the JSON object `body` exactly as they
// were sent (the last one when repeated); empty when there is none.
std::string_view RawMember(std::string_view body, std::string_view key) {
  base::JsonReader r(body);
  std::string_view out;
  (void)r.ReadObject([&](std::string_view k) {
    const bool match = k == key;
    // Keeps white space between the colon and the value out of the slice: {"input":  [1]} gives
    // [1].
    r.SkipSpace();
    const size_t start = r.pos();
    if (!r.SkipValue()) return false;
    if (match) out = body.substr(start, r.pos() - start);
    return true;
  });
  return out;
}

// Release file names compare without a trailing ".exe", ignoring case.
std::string PluginKey(std::string_view name) {
  std::string s = base::ToLower(name);
  // The length test comes first because size() - 4 would wrap around for a shorter name.
  // "Export.EXE" and "export" both become "export".
  if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".exe") == 0) s.resize(s.size() - 4);
  return s;
}

}  // namespace

bool IsSlashCommand(std::string_view text) { return !Parse(text).word.empty(); }

Transcript BuildTranscript(const std::vector<llm::Message>& history) {
  Transcript t;
  t.text = agent::CompactTranscript(history);
  t.messages = static_cast<int>(std::count_if(
      history.begin(), history.end(), [](const llm::Message& m) { return m.role != "system"; }));
  return t;
}

// The instruction goes in the system message, the transcript in the user message. An answer of
// white space alone comes back as an empty string, not as an error, so CompactInPlace tests for
// it.
base::Result<std::string> Summarize(const base::ContextPtr& ctx, llm::Client& client,
                                    std::string transcript) {
  llm::Message system;
  system.role = "system";
  system.content = std::string(agent::kCompactInstruction);
  llm::Message user;
  user.role = "user";
  user.content = std::move(transcript);
  auto reply = client.Chat(ctx, {std::move(system), std::move(user)}, {});
  if (!reply) return base::Fail(reply.error());
  return std::string(base::TrimSpace(reply->content.str()));
}

// RestoreFull must stay the last step: every failure returns before it, which is what keeps the
// old history intact.
base::Result<int> CompactInPlace(const base::ContextPtr& ctx, Session& s,
                                 const ClientFactory& factory) {
  agent::Agent& root = s.Root();
  if (root.Model().empty()) return base::Fail("会话尚无模型（先发一条消息或指定 model）");
  std::vector<llm::Message> history = root.History();
  Transcript t = BuildTranscript(history);
  if (t.messages == 0) return base::Fail("会话尚无可压缩的历史");
  auto client = factory();
  if (!client) return base::Fail(base::Wrap(client.error(), "构建客户端"));
  auto summary = Summarize(ctx, **client, std::move(t.text));
  if (!summary) return base::Fail(base::Wrap(summary.error(), "总结模型调用"));
  // An empty answer would leave the conversation with nothing to go on.
  if (summary->empty()) return base::Fail("总结模型调用: 模型返回了空摘要");
  std::string system;
  // The transcript leaves system messages out, so the prompt has to be carried over separately.
  // Only a leading system message is taken; with none, RestoreFull gets an empty prompt.
  if (!history.empty() && history.front().role == "system") system = history.front().content.str();
  llm::Message m;
  m.role = "user";
  m.content = std::string(kSummaryLead) + *summary;
  root.RestoreFull({std::move(m)}, std::move(system));
  return t.messages;
}

base::Result<std::string> InstallPlugin(const base::ContextPtr& ctx, std::string_view name) {
  const std::string base_url = selfupdate::Base();
  // The lambda keeps the 30 second limit to the probe; the download below runs on ctx itself, so a
  // long transfer is not cut off by it.
  base::Result<std::optional<selfupdate::PluginRelease>> probed = [&] {
    auto [pctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
    auto r = selfupdate::ProbePlugins(pctx, base_url, "", config::Version());
    cancel();
    return r;
  }();
  if (!probed) return base::Fail(base::Wrap(probed.error(), "探测下载服务器"));
  if (!*probed) return base::Fail("下载服务器上没有当前平台的插件产物");
  selfupdate::PluginRelease rel = std::move(**probed);

  const std::string want = PluginKey(name);
  std::vector<std::string> matches;
  for (const auto& f : rel.files) {
    if (PluginKey(f) == want) {
      // An exact name beats partial ones and drops those collected so far. For "csv" and the files
      // "kiv-csv-export", "csv.exe" the first is collected as a partial match, then the second
      // replaces it.
      matches = {f};
      break;
    }
    if (PluginKey(f).find(want) != std::string::npos) matches.push_back(f);
  }
  if (matches.empty()) {
    return base::Fail(fmt::format("下载服务器（版本 {}）上没有匹配 {} 的插件，可用：{}", rel.version,
                                  base::Quote(name), base::Join(rel.files, "、")));
  }
  if (matches.size() > 1) {
    return base::Fail(
        fmt::format("{} 匹配到多个插件：{}，请用完整名称", base::Quote(name), base::Join(matches, "、")));
  }
  // Only the chosen file is offered to the download, so its own name
  // matching rules cannot pick a neighbour instead.
  rel.files = matches;
  auto installed = selfupdate::Download(ctx, rel, {}, plugin::PluginDir(), nullptr);
  if (!installed) return base::Fail(installed.error());
  std::vector<std::string> names;
  for (const auto& p : *installed) names.push_back(base::Basename(p));
  return fmt::format("已安装: {}（版本 {}）\n重启 qx server 后接入，可用 qx plugins 体检连接状态。",
                     base::Join(names, "、"), rel.version);
}

// Bad usage of /plan, /skill and /plugin returns an error; failures while doing the work of /goal,
// /plugin and /compact are worded as replies, so the user reads them as the answer.
base::Result<SlashOutcome> RunSlashCommand(const base::ContextPtr& ctx, Session& s,
                                           std::string_view text, const ClientFactory& factory) {
  Parsed p = Parse(text);
  auto reply = [](std::string t) { return SlashOutcome{SlashOutcome::Kind::kReply, std::move(t)}; };
  auto prompt = [](std::string t) {
    return SlashOutcome{SlashOutcome::Kind::kPrompt, std::move(t)};
  };
  if (p.word == "/goal") return reply(GoalReply(s.Root(), s.H().Goals(), p.arg));
  if (p.word == "/init") return prompt(std::string(kInitPrompt));
  if (p.word == "/plan") {
    auto r = PlanReply(s.Root(), p.arg);
    if (!r) return base::Fail(r.error());
    return reply(std::move(*r));
  }
  if (p.word == "/skill") {
    if (p.arg.empty()) {
      return base::Fail("用法: /skill <一句话用途描述>（将在工作区创建技能并自动生效）");
    }
    return prompt(SkillPrompt(p.arg));
  }
  if (p.word == "/plugin") {
    if (p.arg.empty()) {
      return base::Fail(
          "用法: /plugin <名称>（官方下载服务器校验后自动安装，名称可省略 kiv- 前缀）");
    }
    auto r = InstallPlugin(ctx, p.arg);
    return reply(r ? std::move(*r) : "插件安装失败：" + r.error().Message());
  }
  if (p.word == "/compact") {
    auto n = CompactInPlace(ctx, s, factory);
    if (!n) return reply("压缩失败：" + n.error().Message());
    return reply(fmt::format("上下文已压缩：{} 条历史消息 → 摘要（后续回合以摘要为基底继续）。", *n));
  }
  // Reached for text that is no command, where the word is empty, so IsSlashCommand should be
  // asked first.
  return base::Fail(fmt::format("未知指令 {}", p.word));
}

base::Json UsageJson(const llm::StatsSnapshot& before, const llm::StatsSnapshot& after) {
  // Clamped so that a counter that went down, from 100 to 40 say, counts as 0 rather than -60.
  auto diff = [](int64_t a, int64_t b) { return std::max<int64_t>(0, b - a); };
  int64_t in = diff(before.prompt_tokens, after.prompt_tokens);
  int64_t out = diff(before.completion_tokens, after.completion_tokens);
  Json u = Json::object();
  u["input_tokens"] = in;
  u["output_tokens"] = out;
  u["total_tokens"] = in + out;
  u["input_tokens_details"] =
      Json{{"cached_tokens", diff(before.cached_tokens, after.cached_tokens)}};
  u["output_tokens_details"] = Json{{"reasoning_tokens", 0}};
  return u;
}

// The summary goes out twice: as readable text in a user message, and together with its time as
// base64 of a JSON object in the compaction item.
base::Json CompactionRecord(const std::string& summary, base::Json usage) {
  Json sealed = Json::object();
  sealed["compactAt"] = TimeSeconds(std::chrono::system_clock::now());
  sealed["summary"] = summary;
  Json message = Json::object();
  message["type"] = "message";
  message["id"] = "it_1";
  message["status"] = "completed";
  message["role"] = "user";
  message["content"] = Json::array({Json{{"type", "input_text"}, {"text", summary}}});
  Json compaction = Json::object();
  compaction["type"] = "compaction";
  compaction["id"] = "it_2";
  compaction["status"] = "completed";
  compaction["encrypted_content"] = base::Base64Encode(base::JsonWrite(sealed));
  Json j = Json::object();
  j["id"] = "cmp_" + base::RandomHex(8);
  j["object"] = "response.compaction";
  j["output"] = Json::array({std::move(message), std::move(compaction)});
  j["created_at"] = UnixNow();
  j["usage"] = std::move(usage);
  return j;
}

// POST /v1/responses/compact: a summary of a conversation (left as it is) or
// of the transcript the client sends, made with the default model client.
void Server::HandleCompact(base::ServerRequest& req, base::ResponseWriter& w) {
  std::string raw;
  auto body = DecodeJSON(req, w, kCreateBodyLimit, &raw);
  if (!body) return;
  if (!body->is_object()) {
    return WriteError(w, 400, kInvalidRequest, "invalid JSON body: request body must be an object");
  }
  std::string model, prev;
  for (auto st : {base::JsonGet(*body, "model", model),
                  base::JsonGet(*body, "previous_response_id", prev)}) {
    if (!st) return WriteError(w, 400, kInvalidRequest, "invalid JSON body: " + st.error().Message());
  }
  // The model must be named but is not passed on: the client from factory_ decides which one
  // writes the summary.
  if (model.empty()) {
    return WriteError(w, 400, kInvalidRequest, "model is required for compaction", "model");
  }
  std::string transcript;
  // previous_response_id wins when both it and input are sent.
  if (!prev.empty()) {
    auto id = ParseRespID(prev);
    if (!id) {
      return WriteError(w, 400, kInvalidRequest, "malformed previous_response_id",
                        "previous_response_id");
    }
    auto s = GetSession(id->conversation);
    if (!s) return WriteJSONError(w, s.error());
    transcript = BuildTranscript((*s)->Root().History()).text;
  } else {
    // Takes the raw bytes rather than the decoded value, so the model sees the client's JSON
    // unchanged and input may have any shape. A missing member and an explicit null are refused
    // alike.
    std::string_view input = RawMember(raw, "input");
    if (input.empty() || input == "null") {
      return WriteError(w, 400, kInvalidRequest,
                        "either previous_response_id or input is required for compaction", "input");
    }
    transcript = std::string(input);
  }
  auto client = factory_();
  if (!client) return WriteError(w, 500, kServerError, "build client: " + client.error().Message());
  // Must be taken before the call: usage is the growth of this same client's counters. With 1000
  // prompt tokens before and 1800 after, input_tokens is 800.
  llm::StatsSnapshot before = (*client)->Stats();
  auto summary = Summarize(req.Context(), **client, std::move(transcript));
  if (!summary) {
    return WriteError(w, 500, "model_error",
                      "compaction model call failed: " + summary.error().Message());
  }
  WriteJSON(w, 200, CompactionRecord(*summary, UsageJson(before, (*client)->Stats())));
}

}  // namespace qx::server
