#include "menu.h"

#include <fmt/format.h>

#include <cstdio>

namespace menu {

namespace {

using Kind = shell::MenuItem::Kind;

shell::MenuItem action(std::string id, std::string label, std::string accel) {
  return {Kind::Action, std::move(id), std::move(label), std::move(accel), {}};
}
// Labels in GTK's mnemonic form ("_" before the mnemonic letter).
shell::MenuItem standard(Kind k, std::string label, std::string accel = {}) {
  return {k, {}, std::move(label), std::move(accel), {}};
}
shell::MenuItem separator() { return {Kind::Separator, {}, {}, {}, {}}; }
shell::MenuItem about(const std::string& name) {
  shell::MenuItem item = standard(Kind::About, fmt::format("About {}", name));
  item.comments = ABOUT_COMMENTS;
  return item;
}

}  // namespace

shell::Menu build_menu(const PackageInfo& package) {
  const std::string& name = package.productName;
  // Only the two custom items and the window-level items take accelerators:
  // the page's text fields handle the edit keys themselves.
  return {
      {name,
       {about(name), separator(),
        action("settings", "设置…", "<Control>comma"), action("lock", "锁定", "<Control>l"),
        separator(), standard(Kind::Quit, fmt::format("Quit {}", name), "<Control>q")}},
      {"编辑",
       {standard(Kind::Undo, "Undo"), standard(Kind::Redo, "Redo"), separator(),
        standard(Kind::Cut, "Cu_t"), standard(Kind::Copy, "_Copy"), standard(Kind::Paste, "_Paste"),
        standard(Kind::SelectAll, "Select _All")}},
      {"窗口",
       {standard(Kind::Minimize, "_Minimize", "<Control>m"), standard(Kind::Zoom, "Zoom"),
        separator(), standard(Kind::Close, "C_lose Window", "<Control>w")}},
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
