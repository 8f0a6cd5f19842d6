/*
 * Prints a health report of the plugins, or passes a leading `download` on to the command that
 * installs them. For the report, the settings are loaded first, then a plugin::Manager connects
 * from them, and its connections, tools and warnings are printed. Close comes last on both the
 * empty and the full listing, once nothing more is read from the manager.
 */
#include "harness/main/plugins_cmd.h"

#include <cstdio>

#include "base/flags.h"
#include "base/strings.h"
#include "harness/config/config.h"
#include "harness/main/cli.h"
#include "harness/main/update_cmd.h"
#include "harness/plugin/plugin.h"

namespace qx::cli {

int RunPluginsCmd(const std::vector<std::string>& args) {
  // Checked before flag parsing, because `download` has a flag of its own that this flag set
  // doesn't know.
  if (!args.empty() && args[0] == "download") {
    return RunPluginsDownloadCmd(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  base::FlagSet fs("plugins");
  if (auto status = ParseFlags(fs, args)) return *status;
  if (!fs.Args().empty()) {
    std::fprintf(stderr, "未知参数: %s\n用法: qx plugins [download [名称...] [-version 版本]]\n",
                 base::FormatList(fs.Args()).c_str());
    return 1;
  }
  auto settings = config::LoadFileForUpdate();
  // Fatal comes before the manager is created, so no plugin has been started yet.
  if (!settings) Fatal(settings.error());

  plugin::Manager m;
  m.Load(*settings);
  const std::string dir = plugin::PluginDir();
  auto conns = m.Conns();
  if (conns.empty()) {
    std::printf(
        "没有插件。\n\n自动发现目录: %s（放入可执行文件即接入，qx plugins download "
        "可从官方下载）\n或在 %s 配置 \"plugins\"（本地 command / 远程 url，见 docs/plugins.md）\n",
        dir.c_str(), config::Path().c_str());
    m.Close();
    return 0;
  }
  auto tools = m.Tools();
  std::printf("插件 %zu 个（自动发现目录: %s）：\n", conns.size(), dir.c_str());
  for (const auto& c : conns) {
    std::printf("\n[%s] %s  %s: %s\n", c->DeadErr() ? "不可用" : "已连接", c->Name().c_str(),
                c->Mode().c_str(), c->Where().c_str());
    // A plugin that failed stays in the list with its error.
    if (c->DeadErr()) std::printf("    错误: %s\n", c->DeadErr().Message().c_str());
    if (c->Client() && !c->Client()->Info().server_name.empty()) {
      std::printf("    服务: %s %s\n", c->Client()->Info().server_name.c_str(),
                  c->Client()->Info().server_version.c_str());
    }
    std::vector<std::pair<std::string, bool>> own;  // the map keeps them sorted
    for (const auto& [name, info] : tools) {
      // `tools` covers all plugins together, so each connection picks out its own by plugin name.
      if (info.plugin == c->Name()) own.emplace_back(name, info.read_only);
    }
    std::printf("    工具 %zu 个:\n", own.size());
    for (const auto& [name, read_only] : own) {
      std::printf(read_only ? "    - %s（只读）\n" : "    - %s\n", name.c_str());
    }
  }
  auto warnings = m.Warnings();
  if (!warnings.empty()) {
    std::printf("\n警告:\n");
    for (const auto& w : warnings) std::printf("  - %s\n", w.c_str());
  }
  // Pushes the listing out before Close begins ending the plugins.
  std::fflush(stdout);
  m.Close();
  return 0;
}

}  // namespace qx::cli
