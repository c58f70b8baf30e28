/*
 * Tests the link gates and the menu model, with FakeApp recording opened URLs and sent events and
 * optionally making its opener fail. open_entry_url accepts http and https in any letter case and
 * opens the URL as written. open_external needs one of update::ALLOWED_PREFIXES byte for byte.
 * Both refuse with the same sentence followed by the URL. The menu tests check build_menu's three
 * submenus, their labels and accelerators, and which ids handle_menu_event answers.
 */
#include "desktop/update.h"

#include <gtest/gtest.h>

#include "desktop_fakes.h"
#include "desktop/menu.h"

namespace {

// Only the scheme is compared without regard to case, and it must open the text followed by "//".
// A leading blank, a single slash, a missing scheme or any other scheme is refused.
TEST(update_links, EntryUrlRules) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://example.com/login", true},
      {"http://example.com", true},
      {"HTTPS://Example.COM/a", true},
      {"hTtP://x", true},
      {"ftp://example.com", false},
      {"javascript:alert(1)", false},
      {"example.com", false},
      {" https://example.com", false},
      {"https:/example.com", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    FakeApp app;
    // A fresh FakeApp per case keeps opened from carrying URLs between cases.
    auto r = update::open_entry_url(app, c.url);
    EXPECT_EQ(r.has_value(), c.allowed);
    if (c.allowed) {
      ASSERT_EQ(app.opened.size(), 1u);
      EXPECT_EQ(app.opened[0], c.url);  // as written, not lower-cased
    } else {
      EXPECT_EQ(r.error(), "不允许打开的地址：" + c.url);
      EXPECT_TRUE(app.opened.empty());
    }
  }
}

TEST(update_links, ExternalUrlNeedsAnAllowedPrefixByteForByte) {
  const std::string site = site::sitePrefix;
  std::string upper_site = site;
  for (char& ch : upper_site) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {site, true},
      {site + "vault/download/", true},
      {std::string(site::donatePrefix) + "kestrelane/", true},
      {std::string(site::codeHostPrefix) + "vault", true},
      {std::string(site::siteUrl), true},
      {std::string(site::downloadPageUrl), true},
      {std::string(site::donateUrl), true},
      {upper_site, false},
      {site.substr(0, site.size() - 1), false},  // shorter than the prefix
      {std::string(site::siteOrigin) + ".evil.test/", false},
      {" " + site, false},
      {"https://example.com/", false},
  };
  // The upper-cased prefix, the prefix short by its last character and the origin followed by
  // another host all fail. Matching is therefore a case-sensitive starts-with on the whole prefix,
  // trailing slash included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    FakeApp app;
    auto r = update::open_external(app, c.url);
    EXPECT_EQ(r.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(r.error(), "不允许打开的地址：" + c.url);
    }
  }
}

TEST(update_links, PrefixesAreCompleteHttpsRoots) {
  for (std::string_view p : update::ALLOWED_PREFIXES) {
    SCOPED_TRACE(std::string(p));
    EXPECT_TRUE(p.starts_with("https://"));
    EXPECT_TRUE(p.ends_with("/"));
    EXPECT_GT(p.size(), std::string_view("https://x/").size() - 1);
  }
  EXPECT_EQ(update::ALLOWED_PREFIXES[0], site::sitePrefix);
  EXPECT_EQ(update::ALLOWED_PREFIXES[1], site::donatePrefix);
  EXPECT_EQ(update::ALLOWED_PREFIXES[2], site::codeHostPrefix);
}

TEST(update_links, OpenerFailureAndVersion) {
  // With open_error set, FakeApp's opener fails, and both gates return its sentence unchanged,
  // without adding a prefix of their own.
  FakeApp app;
  app.open_error = "没有浏览器";
  // The opener's sentence as it is: the page's toast puts "打开链接失败："
  // before it, once.
  EXPECT_EQ(update::open_entry_url(app, "https://a.test").error(), "没有浏览器");
  EXPECT_EQ(update::open_external(app, site::sitePrefix).error(), "没有浏览器");
  // app_version reports the version from FakeApp's package.
  EXPECT_EQ(update::app_version(app), "1.2.2");
}

// About comes first and Quit last in the first submenu. Settings and lock are the only Action
// items, and their accelerators are written in GTK's accelerator syntax.
TEST(update_menu, Model) {
  FakeApp app;
  const shell::Menu bar = menu::build_menu(app.package());
  ASSERT_EQ(bar.size(), 3u);
  EXPECT_EQ(bar[0].label, "Kestrelane 密码管理");
  EXPECT_EQ(bar[1].label, "编辑");
  EXPECT_EQ(bar[2].label, "窗口");
  EXPECT_EQ(bar[0].items.front().kind, shell::MenuItem::Kind::About);
  EXPECT_EQ(bar[0].items.back().kind, shell::MenuItem::Kind::Quit);
  std::vector<std::string> actions;
  for (const auto& sub : bar)
    for (const auto& item : sub.items)
      if (item.kind == shell::MenuItem::Kind::Action)
        actions.push_back(item.id + " " + item.label + " " + item.accelerator);
  EXPECT_EQ(actions, (std::vector<std::string>{"settings 设置… <Control>comma",
                                               "lock 锁定 <Control>l"}));
}

// Every item in the interface's language with its Linux shortcut. The edit
// keys are only shown: bound, they would reach the menu before the page's
// own handling of them (its Ctrl+C copies the current field).
TEST(update_menu, ChineseLabelsAndLinuxShortcuts) {
  // Separators are left out. About and Maximize have no accelerator, hence the trailing blank; the
  // edit items carry shownOnly.
  FakeApp app;
  std::vector<std::string> got;
  for (const auto& sub : menu::build_menu(app.package()))
    for (const auto& item : sub.items)
      if (item.kind != shell::MenuItem::Kind::Separator)
        got.push_back(sub.label + " › " + item.label + " " + item.accelerator +
                      (item.shownOnly ? " (shown)" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Kestrelane 密码管理 › 关于 Kestrelane 密码管理 ",
                     "Kestrelane 密码管理 › 设置… <Control>comma",
                     "Kestrelane 密码管理 › 锁定 <Control>l",
                     "Kestrelane 密码管理 › 退出 Kestrelane 密码管理 <Control>q",
                     "编辑 › 撤销 <Control>z (shown)",
                     "编辑 › 重做 <Shift><Control>z (shown)",
                     "编辑 › 剪切 <Control>x (shown)",
                     "编辑 › 复制 <Control>c (shown)",
                     "编辑 › 粘贴 <Control>v (shown)",
                     "编辑 › 全选 <Control>a (shown)",
                     "窗口 › 最小化 <Control>m",
                     "窗口 › 最大化 ",
                     "窗口 › 关闭窗口 <Control>w",
                 }));
}

TEST(update_menu, OnlyTheCustomItemsPrintAndSend) {
  struct Case {
    std::string id;
    std::string line, payload;
  } cases[] = {
      {"settings", "[boot] 菜单：settings\n", "\"settings\""},
      {"lock", "[boot] 菜单：lock\n", "\"lock\""},
      {"quit", "[boot] 菜单：quit\n", "\"quit\""},
      {"Lock", "", ""},
      {"copy", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    FakeApp app;
    // Captures stdout so the printed line can be compared exactly, newline included.
    testing::internal::CaptureStdout();
    menu::handle_menu_event(app, c.id);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    if (c.payload.empty()) {
      EXPECT_TRUE(app.events.empty());
    } else {
      ASSERT_EQ(app.events.size(), 1u);
      EXPECT_EQ(app.events[0].first, "vault://menu");
      EXPECT_EQ(app.events[0].second, c.payload);
    }
  }
}

}  // namespace
