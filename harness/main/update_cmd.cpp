/*
 * Checks the server for a newer release or for plugin programs and installs them, with progress
 * shown on standard output. Both commands follow the same order: require a release key, check the
 * download base, probe under a time limit, then download under a context that signals can cancel.
 * ProgressLine is fed by the download callbacks, and its Finish is called after a file is
 * complete.
 */
#include "harness/main/update_cmd.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "base/context.h"
#include "base/flags.h"
#include "base/signals.h"
#include "base/strings.h"
#include "harness/config/config.h"
#include "harness/main/cli.h"
#include "harness/plugin/plugin.h"
#include "harness/selfupdate/selfupdate.h"
#include "harness/term/text.h"

namespace qx::cli {
namespace {

// Formats bytes in units of 2^20 with one decimal: 1572864 gives "1.5". The cast to double keeps
// the fraction.
std::string MiB(int64_t n) { return fmt::format("{:.1f}", static_cast<double>(n) / (1 << 20)); }

// Ends the program when the download base breaks the transport rule, before
// any request.
void RequireSafeBase(const std::string& base_url) {
  if (auto st = selfupdate::CheckTransport(base_url); !st) Fatal(st.error());
}

// A context that Ctrl+C and the other ending signals cancel, so an
// interrupted download still removes its temporary file.
std::pair<base::ContextPtr, base::CancelFunc> Interruptible() {
  auto r = base::NotifyContext(base::Background(), {SIGINT, SIGTERM, SIGHUP});
  if (!r) Fatal(r.error());
  return std::move(*r);
}

// Anything but a clear yes declines, and so does the end of input, so a run with nothing to read
// cancels. The flush is needed because the prompt ends without a newline.
bool Confirmed() {
  std::printf("是否下载并更新? [y/N] ");
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  std::string answer = base::ToLowerAscii(base::TrimSpace(line));
  return answer == "y" || answer == "yes" || answer == "是";
}

}  // namespace

void ProgressLine::Update(int64_t done, int64_t total) {
  // Recorded even when nothing is drawn, since Finish reports `done_` when the output is not a
  // terminal.
  done_ = done;
  total_ = total;
  if (!terminal_) return;
  // A negative total means the size is unknown, so just the received amount is shown. The trailing
  // blanks cover leftovers of a slightly longer line before it.
  std::string line = total < 0
                         ? fmt::format("\r{}下载中 {} MB   ", label_, MiB(done))
                         : fmt::format("\r{}下载中 {}/{} MB   ", label_, MiB(done), MiB(total));
  // Compares the rendered text, not the byte counts: steps too small to change the one decimal
  // write nothing.
  if (line == last_) return;
  last_ = line;
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
}

void ProgressLine::Finish() {
  // On a terminal the last drawn line already shows the result; the cursor is still on it, so the
  // caller must write the newline.
  if (terminal_) return;
  std::fprintf(out_, "%s已下载 %s MB\n", label_.c_str(), MiB(done_).c_str());
  std::fflush(out_);
}

int RunUpdateCmd(const std::vector<std::string>& args) {
  base::FlagSet fs("update");
  bool* yes = fs.Bool("y", false, "跳过确认直接更新");
  if (auto status = ParseFlags(fs, args)) return *status;
  if (!fs.Args().empty()) {
    std::fprintf(stderr, "用法: qx update [-y]\n");
    return 2;
  }
  const std::string current = config::Version();
  if (current == "dev") {
    Fatal("本地构建（dev）没有版本号，无法比对更新；请用 ./run.sh 构建或从下载页安装正式版");
  }
  // Without a key nothing could be verified: say so before asking the
  // server anything.
  if (auto key = selfupdate::ReleaseKey(); !key) Fatal(key.error());
  const std::string base_url = selfupdate::Base();
  RequireSafeBase(base_url);

  std::optional<selfupdate::Release> release;
  {
    // The ten seconds cover the version check alone; the install below runs under a separate
    // context without this limit.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto r = selfupdate::Check(ctx, base_url);
    cancel();
    if (!r) Fatal("检查更新失败: " + r.error().Message());
    release = std::move(*r);
  }
  // An equal or older release on the server counts as up to date, so this command doesn't
  // downgrade.
  if (!release || selfupdate::CompareVersions(release->version, current) <= 0) {
    std::printf("已是最新版本 %s\n", current.c_str());
    return 0;
  }
  std::printf("发现新版本: %s → %s\n", current.c_str(), release->version.c_str());
  if (!*yes && !Confirmed()) {
    std::printf("已取消更新\n");
    return 0;
  }
  auto exe = selfupdate::CurrentExe();
  if (!exe) Fatal("定位当前可执行文件: " + exe.error().Message());
  std::printf("\n");
  std::fflush(stdout);
  ProgressLine progress(stdout, term::IsTTY(STDOUT_FILENO), "");
  // Taken after the prompt, so these signals are bound to the context just for the install.
  auto [ctx, release_signals] = Interruptible();
  auto st = selfupdate::InstallRelease(
      ctx, *release, *exe, [&](int64_t done, int64_t total) { progress.Update(done, total); });
  release_signals();
  if (!st) Fatal("更新失败: " + st.error().Message());
  progress.Finish();
  std::printf("\n已更新到 %s（重启 qx 生效）\n", release->version.c_str());
  return 0;
}

int RunPluginsDownloadCmd(const std::vector<std::string>& args) {
  base::FlagSet fs("plugins download");
  std::string* version = fs.String("version", "", "插件版本（缺省优先与主程序同版本，其次最新）");
  // Reordering lets -version stand after the plugin names, as the usage text of `qx plugins`
  // writes it.
  if (auto status = ParseFlags(fs, ReorderFlags(args, {"version"}))) return *status;
  if (auto key = selfupdate::ReleaseKey(); !key) Fatal(key.error());
  const std::string base_url = selfupdate::Base();
  RequireSafeBase(base_url);

  std::optional<selfupdate::PluginRelease> rel;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    auto r = selfupdate::ProbePlugins(ctx, base_url, *version, config::Version());
    cancel();
    if (!r) Fatal(r.error());
    rel = std::move(*r);
  }
  if (!rel) {
    std::printf("下载服务器（%s）上没有当前平台（%s/%s）的插件产物。\n", base_url.c_str(),
                selfupdate::kOSName, selfupdate::ArchName());
    return 0;
  }
  std::printf("插件版本 %s：%s\n", rel->version.c_str(), base::Join(rel->files, "、").c_str());
  std::fflush(stdout);
  const bool terminal = term::IsTTY(STDOUT_FILENO);
  // Replaced for each file, because a ProgressLine keeps one label for its lifetime.
  std::optional<ProgressLine> line;
  std::string current_file;
  auto [ctx, release_signals] = Interruptible();
  auto installed = selfupdate::Download(ctx, *rel, fs.Args(), plugin::PluginDir(),
                                        [&](const std::string& file, int64_t done, int64_t total) {
                                          // A new name is the sign that the previous file is done.
                                          // Going from a to b, a log gets a's final line from
                                          // Finish; a terminal gets a newline instead, so b
                                          // doesn't overwrite a. The first call finds
                                          // `current_file` empty and creates the first line.
                                          if (file != current_file) {
                                            if (line) line->Finish();
                                            if (line && terminal) std::fputs("\n", stdout);
                                            current_file = file;
                                            line.emplace(stdout, terminal, file + " ");
                                          }
                                          line->Update(done, total);
                                        });
  release_signals();
  // No further name follows the last file, so it is finished here, and only on success. `line` is
  // empty if no progress was reported.
  if (installed && line) line->Finish();
  std::printf("\n");
  if (!installed) Fatal(installed.error());
  for (const auto& p : *installed) std::printf("已安装: %s\n", p.c_str());
  auto settings = config::LoadFileForUpdate();
  // The plugins are installed by now, so settings that can't be loaded merely drop this hint and
  // don't fail the command.
  if (settings && settings->plugins_listed) {
    std::printf(
        "注意: settings.json 配置了 plugins 键（自动发现已关闭），下载的插件不会被接入；"
        "删除该键或将其加入配置。\n");
  }
  std::printf("重启 qx 生效；qx plugins 可体检连接状态。\n");
  return 0;
}

}  // namespace qx::cli
