/*
 * Checks that build_context loads the package facts, a single "main" window with its sizes, the
 * content security policy and the per-window permissions, and that parse_semver accepts only the
 * version strings in its table marked good. The first test reads everything from one built
 * context. The second walks a table of version texts and compares only whether parsing succeeded.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include "site.h"

namespace {

TEST(Context, PackageWindowPolicyAndPermissions) {
  auto c = build_context();
  // ASSERT rather than EXPECT, because every later line dereferences c; a failed build stops here
  // and prints its error.
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->package.productName, "Kestrelane 密码管理");
  EXPECT_EQ(c->package.version, "1.2.2");
  EXPECT_EQ(c->package.semver.major, 1u);
  EXPECT_EQ(c->package.semver.minor, 2u);
  EXPECT_EQ(c->package.semver.patch, 2u);
  EXPECT_EQ(c->package.description, "Kestrelane 密码管理 · macOS 桌面密码管理器");
  EXPECT_EQ(c->package.packageName, "kestrelane-vault");
  EXPECT_EQ(c->package.identifier, "com.kestrelane.vault");

  ASSERT_EQ(c->windows.size(), 1u);
  const WindowConfig* w = c->window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->url, "index.html");
  // The title is compared with the product name, so the two must stay equal.
  EXPECT_EQ(w->title, c->package.productName);
  EXPECT_EQ(std::make_pair(w->width, w->height), std::make_pair(1080, 720));
  EXPECT_EQ(std::make_pair(w->minWidth, w->minHeight), std::make_pair(860, 560));

  // The policy ends with the site origin appended to connect-src, so that origin is the only one
  // it names besides 'self'.
  EXPECT_EQ(c->csp, std::string("default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; "
                                "style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                                "font-src 'self' data:; connect-src 'self' ") +
                        site::siteOrigin);

  // These permissions are granted to the "main" window only; the same name asked for "other" is
  // refused.
  for (const char* s : {"shell:dialog_open", "shell:dialog_save", "shell:reveal", "shell:window_focused"}) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(c->allows(s, "main"));
    EXPECT_FALSE(c->allows(s, "other"));
  }
  // These names are refused even for "main".
  for (const char* s : {"shell:open_url", "shell:message", "shell:window_set_size", "dev_flags"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(c->allows(s, "main"));
  }
}

TEST(Context, SemVerParsing) {
  struct Case {
    const char* text;
    bool ok;
  } const cases[] = {{"1.2.2", true}, {"0.0.0", true},  {"10.20.30", true}, {"1.2", false},
                     {"1.2.3.4", false}, {"01.2.3", false}, {"1.2.x", false}, {"", false},
                     {"1..2", false},   {"-1.2.3", false}, {"1.2.3 ", false}};
  // Only three plain decimal parts pass. A leading zero ("01"), two or four parts, a non-digit, an
  // empty part, a sign or a trailing space each fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semver(c.text).has_value(), c.ok);
  }
}

}  // namespace
