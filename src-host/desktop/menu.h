#pragma once
// The application menu bar, and what its two custom items do. The shell
// turns the model into widgets and hands clicks back by item id.
#include <optional>
#include <string>
#include <string_view>

#include "core/shell_api.h"

namespace menu {

inline constexpr const char* MENU_EVENT = "vault://menu";

// The about panel's comment line.
inline constexpr const char* ABOUT_COMMENTS = "本地加密的 KeePass 密码库";

// Three submenus: the application's (titled with the product name), "编辑"
// and "窗口". The macOS-only standard items (Services, Hide, Hide Others,
// Show All) have no counterpart on Linux and are left out.
shell::Menu build_menu(const PackageInfo& package);

// "settings" and "lock" for the two custom items, "quit" for the shell's
// request to quit (shell::QUIT_REQUEST_ID); none for everything else.
std::optional<std::string> action_for(std::string_view id);

// A click on an item: prints "[boot] 菜单：{}" and sends "vault://menu" for
// the custom items and the request to quit; any other id does nothing.
void handle_menu_event(AppHandle& app, std::string_view id);

}  // namespace menu
