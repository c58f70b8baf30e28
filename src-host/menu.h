#pragma once
// The application menu bar as data, and what its two custom items do: the
// shell turns the model into widgets, and hands clicks back by item id.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class AppHandle;
struct PackageInfo;

namespace menu {

inline constexpr const char* MENU_EVENT = "vault://menu";

// The standard items the shell knows how to perform itself.
enum class Standard {
  About, Quit,                                  // application
  Undo, Redo, Cut, Copy, Paste, SelectAll,      // edit
  Minimize, Zoom, CloseWindow,                  // window
};

struct Item {
  enum class Kind { Custom, Standard, Separator };
  Kind kind = Kind::Separator;
  std::string id;           // custom items
  std::string title;        // GTK mnemonic form: "_" marks the mnemonic
  std::string accelerator;  // GTK accelerator syntax, empty for none
  Standard standard = Standard::About;
};

struct Submenu {
  std::string title;
  std::vector<Item> items;
};

// The about panel's fields.
struct About {
  std::string name;
  std::string version;
  std::string comments;
};

About about(const PackageInfo& package);

// Three submenus: the application's (titled with the product name), "编辑"
// and "窗口". The macOS-only standard items (Services, Hide, Hide Others,
// Show All) have no counterpart here and are left out.
std::vector<Submenu> build_menu(const PackageInfo& package);

// "settings" and "lock" for the two custom items; none for everything else.
std::optional<std::string> action_for(std::string_view id);

// A click on an item: prints "[boot] 菜单：{}" and sends "vault://menu" for
// the custom items, does nothing for any other id.
void handle_menu_event(AppHandle& app, std::string_view id);

}  // namespace menu
