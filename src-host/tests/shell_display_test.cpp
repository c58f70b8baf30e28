// The shell's pure parts: the asset answers and the injected scripts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "shell/assets.h"
#include "core/context.h"
#include "desktop/menu.h"
#include "shell/internal.h"

namespace {

TEST(ShellAssets, EveryTableEntryDecompressesToItsServedSize) {
  ASSERT_FALSE(assets::table().empty());
  bool has_index = false;
  for (const auto& a : assets::table()) {
    SCOPED_TRACE(a.path);
    auto s = shell::serve_asset(a.path);
    EXPECT_EQ(s.status, 200u);
    EXPECT_EQ(s.body.size(), a.served);
    has_index |= std::string(a.path) == "/index.html";
  }
  EXPECT_TRUE(has_index);
}

TEST(ShellAssets, OnlyExactPathsAreServed) {
  for (const char* p : {"", "/", "index.html", "/index.html/", "/INDEX.HTML", "/../index.html",
                        "/index.html?x", "/assets/"}) {
    SCOPED_TRACE(p);
    auto s = shell::serve_asset(p);
    EXPECT_EQ(s.status, 404u);
    EXPECT_EQ(s.contentType, "text/plain; charset=utf-8");
  }
}

TEST(ShellAssets, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } const cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-AB12.js", "text/javascript; charset=utf-8"},
      {"/assets/index-AB12.js.map", "application/json; charset=utf-8"},
      {"/assets/index-AB12.css", "text/css; charset=utf-8"},
      {"/app-icon.jpg", "image/jpeg"},
      {"/vendor/argon2.wasm", "application/wasm"},
      {"/vendor.d/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shell::content_type_for(c.path), c.type);
  }
}

TEST(ShellBridge, KeysAreRandomHex) {
  auto a = shell::make_bridge_key();
  auto b = shell::make_bridge_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(ShellBridge, ScriptsQuoteTheirValues) {
  std::string script = shell::bridge_script("k3y", "kestrelane://app");
  EXPECT_NE(script.find("(\"k3y\", \"kestrelane://app\");"), std::string::npos);
  // A payload cannot break out of the dispatch call.
  std::string ev = shell::event_script("k3y", "vault://lock", nlohmann::ordered_json("\"); alert(1); //"));
  EXPECT_EQ(ev,
            "window.__KESTRELANE__&&window.__KESTRELANE__._emit(\"k3y\",\"vault://lock\","
            "\"\\\"\\\\\\\"); alert(1); //\\\"\");");
}

// WebKit gives the page's messages a new script context after a quiet
// spell and lets go of the old one; checking a message's texts must not
// keep that old context, and its whole engine, alive.
TEST(ShellBridge, CheckingTextsKeepsNoContextWebKitLetGo) {
  bool gone = false;
  JSCContext* earlier = jsc_context_new();
  g_object_weak_ref(G_OBJECT(earlier), +[](gpointer d, GObject*) { *static_cast<bool*>(d) = true; }, &gone);
  JSCValue* text = jsc_value_new_string(earlier, "vault.kdbx");
  EXPECT_TRUE(shell::well_formed_text(text));
  g_object_unref(text);
  g_object_unref(earlier);

  JSCContext* now = jsc_context_new();
  for (const auto& [source, good] : std::vector<std::pair<const char*, bool>>{
           {"'库.kdbx'", true}, {"'a\\uD800b'", false}, {"'\\uDC00'", false}, {"'\\uD83D\\uDD11'", true}}) {
    SCOPED_TRACE(source);
    JSCValue* v = jsc_context_evaluate(now, source, -1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(shell::well_formed_text(v), good);
    g_object_unref(v);
  }
  EXPECT_TRUE(gone) << "the earlier context is still alive";
  g_object_unref(now);
}

}  // namespace

namespace {

// A desktop without a program for a file or address is said in words. A
// failed link is one sentence of its own (the page writes "打开链接失败："
// before it), the toolkit's words only in brackets; a failed reveal keeps
// the toolkit's words after the path.
TEST(ShellLaunch, FailuresAreSaidInWords) {
  using Describe = std::string (*)(const GError*);
  struct Case {
    Describe describe;
    GQuark domain;
    int code;
    const char* message;
    const char* expected;
  } const cases[] = {
      {shell::launch_error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Operation not supported", "系统里没有能打开它的程序"},
      {shell::launch_error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such file", "No such file"},
      {shell::launch_error, G_FILE_ERROR, G_IO_ERROR_NOT_SUPPORTED, "other domain", "other domain"},
      {shell::open_url_error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Operation not supported", "系统里没有能打开它的程序"},
      {shell::open_url_error, G_IO_ERROR, G_IO_ERROR_FAILED, "Failed to execute child process “xdg-open”",
       "没能交给默认浏览器（Failed to execute child process “xdg-open”）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    GError* err = g_error_new_literal(c.domain, c.code, c.message);
    EXPECT_EQ(c.describe(err), c.expected);
    g_error_free(err);
  }
  EXPECT_EQ(shell::open_url_error(nullptr), "没能交给默认浏览器");
}

// ---- the widgets the desktop shows -------------------------------------------

bool gtk_up() {
  static const bool up = gtk_init_check(nullptr, nullptr);
  return up;
}

// Shown and mapped: accelerators only act on widgets that are on screen.
void show_on_screen(GtkWidget* window) {
  gtk_widget_show_all(window);
  const gint64 until = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < until &&
         !(gtk_widget_get_window(window) && gdk_window_is_viewable(gtk_widget_get_window(window))))
    g_main_context_iteration(nullptr, FALSE);
}

struct Shown {
  std::string label;
  std::string keys;  // the shortcut as GTK writes it beside the label
};

std::vector<std::pair<std::string, std::vector<Shown>>> menu_texts(GtkWidget* bar) {
  std::vector<std::pair<std::string, std::vector<Shown>>> out;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* t = tops; t; t = t->next) {
    auto* top = GTK_MENU_ITEM(t->data);
    std::vector<Shown> items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(top)));
    for (GList* c = children; c; c = c->next) {
      if (GTK_IS_SEPARATOR_MENU_ITEM(c->data)) continue;
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(c->data));
      // What the accel label writes: a key set on it, else the one bound
      // to the item in its accel group.
      guint key = 0;
      GdkModifierType mods{};
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
      GList* closures = gtk_widget_list_accel_closures(GTK_WIDGET(c->data));
      for (GList* cl = closures; cl && !key; cl = cl->next) {
        auto* closure = static_cast<GClosure*>(cl->data);
        GtkAccelKey* bound = gtk_accel_group_find(
            gtk_accel_group_from_accel_closure(closure),
            +[](GtkAccelKey*, GClosure* x, gpointer want) -> gboolean { return x == want; }, closure);
        if (bound) key = bound->accel_key, mods = bound->accel_mods;
      }
      g_list_free(closures);
      gchar* keys = key ? gtk_accelerator_get_label(key, mods) : g_strdup("");
      items.push_back({gtk_label_get_text(GTK_LABEL(label)), keys});
      g_free(keys);
    }
    g_list_free(children);
    out.emplace_back(gtk_menu_item_get_label(top), std::move(items));
  }
  g_list_free(tops);
  return out;
}

PackageInfo product() {
  auto c = build_context();
  return c ? c->package : PackageInfo{};
}

TEST(ShellChrome, TheMenuBarReadsInChineseWithLinuxShortcuts) {
  ASSERT_TRUE(gtk_up());
  GtkAccelGroup* accel = gtk_accel_group_new();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);
  const shell::Menu model = menu::build_menu(product());
  std::vector<std::string> chosen;
  GtkWidget* bar = shell::menu_bar_widget(model, accel, [&](const shell::MenuItem& item) {
    chosen.push_back(item.label);
  });
  gtk_container_add(GTK_CONTAINER(window), bar);
  show_on_screen(window);

  using Items = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::pair<std::string, Items>> got;
  for (auto& [top, items] : menu_texts(bar)) {
    Items pairs;
    for (auto& i : items) pairs.emplace_back(i.label, i.keys);
    got.emplace_back(top, pairs);
  }
  const std::vector<std::pair<std::string, Items>> expected = {
      {"Kestrelane 密码管理",
       {{"关于 Kestrelane 密码管理", ""}, {"设置…", "Ctrl+,"}, {"锁定", "Ctrl+L"},
        {"退出 Kestrelane 密码管理", "Ctrl+Q"}}},
      {"编辑",
       {{"撤销", "Ctrl+Z"}, {"重做", "Shift+Ctrl+Z"}, {"剪切", "Ctrl+X"}, {"复制", "Ctrl+C"},
        {"粘贴", "Ctrl+V"}, {"全选", "Ctrl+A"}}},
      {"窗口", {{"最小化", "Ctrl+M"}, {"最大化", ""}, {"关闭窗口", "Ctrl+W"}}},
  };
  EXPECT_EQ(got, expected);

  // The window's own keys act through the menu; the edit keys are left to
  // the page (bound here, Ctrl+C would never reach its copy).
  struct Key {
    guint key;
    GdkModifierType mods;
    const char* item;  // nullptr: not the menu's
  } const keys[] = {
      {GDK_KEY_q, GDK_CONTROL_MASK, "退出 Kestrelane 密码管理"},
      {GDK_KEY_l, GDK_CONTROL_MASK, "锁定"},
      {GDK_KEY_comma, GDK_CONTROL_MASK, "设置…"},
      {GDK_KEY_c, GDK_CONTROL_MASK, nullptr},
      {GDK_KEY_v, GDK_CONTROL_MASK, nullptr},
      {GDK_KEY_x, GDK_CONTROL_MASK, nullptr},
      {GDK_KEY_a, GDK_CONTROL_MASK, nullptr},
      {GDK_KEY_z, GDK_CONTROL_MASK, nullptr},
      {GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), nullptr},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(gtk_accelerator_name(k.key, k.mods));
    chosen.clear();
    const bool taken = gtk_accel_groups_activate(G_OBJECT(window), k.key, k.mods);
    EXPECT_EQ(taken, k.item != nullptr);
    EXPECT_EQ(chosen, k.item ? std::vector<std::string>{k.item} : std::vector<std::string>{});
  }
  gtk_widget_destroy(window);
  g_object_unref(accel);
}

std::vector<std::string> visible_button_labels(GtkWidget* w) {
  std::vector<std::string> out;
  if (!gtk_widget_get_visible(w)) return out;
  if (GTK_IS_BUTTON(w)) {
    if (const char* l = gtk_button_get_label(GTK_BUTTON(w))) out.emplace_back(l);
    return out;
  }
  if (GTK_IS_CONTAINER(w)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = children; c; c = c->next)
      for (auto& l : visible_button_labels(GTK_WIDGET(c->data))) out.push_back(std::move(l));
    g_list_free(children);
  }
  return out;
}

TEST(ShellChrome, TheAboutBoxShowsTheIconAndSpeaksChinese) {
  ASSERT_TRUE(gtk_up());
  const PackageInfo package = product();
  GtkWidget* about = shell::about_dialog(nullptr, package, menu::ABOUT_COMMENTS);
  gtk_widget_show(about);
  auto* a = GTK_ABOUT_DIALOG(about);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(about)), "关于 Kestrelane 密码管理");
  EXPECT_STREQ(gtk_about_dialog_get_program_name(a), "Kestrelane 密码管理");
  EXPECT_STREQ(gtk_about_dialog_get_version(a), "1.2.2");
  EXPECT_STREQ(gtk_about_dialog_get_comments(a), "本地加密的 KeePass 密码库");
  GdkPixbuf* logo = gtk_about_dialog_get_logo(a);
  ASSERT_NE(logo, nullptr) << "no logo: GTK draws its missing-image icon";
  EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
  EXPECT_EQ(visible_button_labels(about), std::vector<std::string>{"关闭"});
  gtk_widget_destroy(about);
}

bool module_loaded(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.ends_with("/" + name)) return true;
  return false;
}

// The XIM module (GTK's pick under zh_CN) turns the window it is given into
// a native X window, and this WebKit never presents a page drawn without GPU
// compositing into a native child window. The view's context gives it the
// window's own: the view's drawing window stays client-side, and a key it
// filters is still typed.
TEST(ShellInputMethod, XimWorksOnTheWindowAndLeavesTheViewClientSide) {
  ASSERT_TRUE(gtk_up());
  g_setenv("GTK_IM_MODULE", "xim", TRUE);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  shell::use_window_input_method(view);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  show_on_screen(win);
  ASSERT_TRUE(gtk_widget_get_realized(GTK_WIDGET(view)));

  WebKitInputMethodContext* im = webkit_web_view_get_input_method_context(view);
  std::string typed;
  g_signal_connect(im, "committed", G_CALLBACK(+[](WebKitInputMethodContext*, const char* text, gpointer d) {
                     *static_cast<std::string*>(d) += text;
                   }), &typed);
  webkit_input_method_context_notify_focus_in(im);
  webkit_input_method_context_notify_cursor_area(im, 10, 10, 1, 16);

  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                                GDK_KEY_a, &keys, &n));
  GdkEvent* press = gdk_event_new(GDK_KEY_PRESS);
  press->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(win)));
  press->key.keyval = GDK_KEY_a;
  press->key.hardware_keycode = guint16(keys[0].keycode);
  press->key.time = GDK_CURRENT_TIME;
  gdk_event_set_device(press, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  g_free(keys);
  webkit_input_method_context_filter_key_event(im, &press->key);
  gdk_event_free(press);

  EXPECT_TRUE(module_loaded("im-xim.so")) << "the key did not go through XIM";
  EXPECT_EQ(typed, "a");
  EXPECT_FALSE(gdk_window_has_native(gtk_widget_get_window(GTK_WIDGET(view))));
  webkit_input_method_context_notify_focus_out(im);
  gtk_widget_destroy(win);
  g_unsetenv("GTK_IM_MODULE");
}

TEST(ShellChrome, TheIconIsThePagesPicture) {
  for (int size : {16, 48, 256}) {
    SCOPED_TRACE(size);
    GdkPixbuf* icon = shell::app_icon(size);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), size);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), size);
    g_object_unref(icon);
  }
}

}  // namespace

#include <gio/gunixinputstream.h>
#include <fmt/format.h>
#include <unistd.h>

namespace {

// A bulk call's body: never more held than the limit, never read past it
// but for one byte, and read unread when its length tells it is too large.
TEST(ShellBulk, ABodyIsReadUpToTheLimitAndNoFurther) {
  constexpr std::uint64_t LIMIT = 4u << 20;
  constexpr std::size_t CHUNK = 1u << 20;
  const std::string refused = "数据超过 4 MiB 的上限";
  // A stream that cannot tell its length (as WebKit's): a file read through
  // its descriptor, whose offset then tells how much was read.
  struct FileStream {
    int fd = -1;
    GInputStream* in = nullptr;
    explicit FileStream(const std::string& bytes) {
      char name[] = "/tmp/kestrelane-body-XXXXXX";
      fd = ::mkstemp(name);
      ::unlink(name);
      if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
      ::lseek(fd, 0, SEEK_SET);
      in = g_unix_input_stream_new(fd, TRUE);
    }
    ~FileStream() { g_object_unref(in); }
    off_t read_so_far() const { return ::lseek(fd, 0, SEEK_CUR); }
  };
  struct Case {
    std::uint64_t size;
    std::optional<std::uint64_t> told;  // the length the bridge script tells
    bool accepted;
    std::uint64_t most_read;  // of the stream
  };
  const Case cases[] = {
      {0, std::nullopt, true, 0},
      {0, 0, true, 0},
      {LIMIT - 1, std::nullopt, true, LIMIT - 1},
      {LIMIT, LIMIT, true, LIMIT},
      {LIMIT, std::nullopt, true, LIMIT},
      {3 * CHUNK + 5, CHUNK, true, 3 * CHUNK + 5},  // told too little: the bytes decide
      {LIMIT + 1, std::nullopt, false, LIMIT + 1},
      {LIMIT + 3 * CHUNK, std::nullopt, false, LIMIT + 1},
      {LIMIT + 3 * CHUNK, CHUNK, false, LIMIT + 1},
      {LIMIT + 1, LIMIT + 1, false, 0},  // refused unread
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, told {}", c.size, c.told ? std::to_string(*c.told) : "nothing"));
    std::string bytes(c.size, 'x');
    if (!bytes.empty()) bytes.back() = 'y';
    FileStream stream(bytes);
    auto body = shell::read_body(stream.in, LIMIT, c.told, CHUNK);
    EXPECT_EQ(body.has_value(), c.accepted);
    if (body) {
      EXPECT_EQ(std::string(body->begin(), body->end()), bytes);
      EXPECT_LE(body->capacity(), LIMIT);
      // Told the length: one buffer of exactly that size.
      if (c.told == c.size) EXPECT_EQ(body->capacity(), c.size);
    } else {
      EXPECT_EQ(body.error(), refused);
    }
    EXPECT_LE(stream.read_so_far(), static_cast<off_t>(c.most_read));
  }

  // A stream over memory can tell its length: too much is never read.
  const std::string big(LIMIT + 1, 'x');
  GBytes* held = g_bytes_new(big.data(), big.size());
  GInputStream* memory = g_memory_input_stream_new_from_bytes(held);
  g_bytes_unref(held);
  auto body = shell::read_body(memory, LIMIT, std::nullopt, CHUNK);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), refused);
  EXPECT_EQ(g_seekable_tell(G_SEEKABLE(memory)), 0);
  g_object_unref(memory);
}

}  // namespace
