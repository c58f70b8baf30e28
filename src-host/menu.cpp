#include "menu.h"

#include <fmt/format.h>

#include <cstdio>

#include "app_handle.h"
#include "context.h"

namespace menu {

namespace {

Item custom(std::string id, std::string title, std::string accel) {
  return {Item::Kind::Custom, std::move(id), std::move(title), std::move(accel), Standard::About};
}
Item standard(Standard s, std::string title, std::string accel = {}) {
  return {Item::Kind::Standard, {}, std::move(title), std::move(accel), s};
}
Item separator() { return {}; }

}  // namespace

About about(const PackageInfo& package) {
  return {package.productName, package.version, "本地加密的 KeePass 密码库"};
}

std::vector<Submenu> build_menu(const PackageInfo& package) {
  const std::string& name = package.productName;
  return {
      {name,
       {standard(Standard::About, fmt::format("About {}", name)), separator(),
        custom("settings", "设置…", "<Control>comma"), custom("lock", "锁定", "<Control>l"),
        separator(), standard(Standard::Quit, fmt::format("Quit {}", name), "<Control>q")}},
      {"编辑",
       {standard(Standard::Undo, "Undo"), standard(Standard::Redo, "Redo"), separator(),
        standard(Standard::Cut, "Cu_t"), standard(Standard::Copy, "_Copy"),
        standard(Standard::Paste, "_Paste"), standard(Standard::SelectAll, "Select _All")}},
      {"窗口",
       {standard(Standard::Minimize, "_Minimize", "<Control>m"), standard(Standard::Zoom, "Zoom"), separator(),
        standard(Standard::CloseWindow, "C_lose Window", "<Control>w")}},
  };
}

std::optional<std::string> action_for(std::string_view id) {
  if (id == "settings") return "settings";
  if (id == "lock") return "lock";
  return std::nullopt;
}

void handle_menu_event(AppHandle& app, std::string_view id) {
  auto action = action_for(id);
  if (!action) return;
  std::fputs(fmt::format("[boot] 菜单：{}\n", *action).c_str(), stdout);
  std::fflush(stdout);
  app.emit(MENU_EVENT, nlohmann::ordered_json(*action));
}

}  // namespace menu
