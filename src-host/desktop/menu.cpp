#include "desktop/menu.h"

#include <fmt/format.h>

#include <cstdio>

namespace menu {

namespace {

using Kind = shell::MenuItem::Kind;

// The standard items carry the words a Chinese Linux desktop uses (on
// macOS the system would translate its own).
shell::MenuItem standard(Kind k, std::string label, std::string accel = {}) {
  return {k, {}, std::move(label), std::move(accel), {}, {}};
}
// The page's text fields handle the edit keys themselves (and the page its
// own Ctrl+C): a bound accelerator would take the key before the page sees
// it, so these only show their shortcut.
shell::MenuItem edit(Kind k, std::string label, std::string accel) {
  shell::MenuItem item = standard(k, std::move(label), std::move(accel));
  item.shownOnly = true;
  return item;
}
shell::MenuItem action(std::string id, std::string label, std::string accel) {
  return {Kind::Action, std::move(id), std::move(label), std::move(accel), {}, {}};
}
shell::MenuItem separator() { return {Kind::Separator, {}, {}, {}, {}, {}}; }
shell::MenuItem about(const std::string& name) {
  shell::MenuItem item = standard(Kind::About, fmt::format("关于 {}", name));
  item.comments = ABOUT_COMMENTS;
  return item;
}

}  // namespace

shell::Menu build_menu(const PackageInfo& package) {
  const std::string& name = package.productName;
  return {
      {name,
       {about(name), separator(),
        action("settings", "设置…", "<Control>comma"), action("lock", "锁定", "<Control>l"),
        separator(), standard(Kind::Quit, fmt::format("退出 {}", name), "<Control>q")}},
      {"编辑",
       {edit(Kind::Undo, "撤销", "<Control>z"), edit(Kind::Redo, "重做", "<Shift><Control>z"),
        separator(), edit(Kind::Cut, "剪切", "<Control>x"), edit(Kind::Copy, "复制", "<Control>c"),
        edit(Kind::Paste, "粘贴", "<Control>v"), edit(Kind::SelectAll, "全选", "<Control>a")}},
      {"窗口",
       {standard(Kind::Minimize, "最小化", "<Control>m"), standard(Kind::Zoom, "最大化"), separator(),
        standard(Kind::Close, "关闭窗口", "<Control>w")}},
  };
}

std::optional<std::string> action_for(std::string_view id) {
  if (id == "settings") return "settings";
  if (id == "lock") return "lock";
  // The shell's request to quit: the page may hold unsaved work.
  if (id == shell::QUIT_REQUEST_ID) return "quit";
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
