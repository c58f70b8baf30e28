// The shell's pure parts: the asset answers and the injected scripts.
#include <gtest/gtest.h>

#include <string>

#include "assets.h"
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

}  // namespace

namespace {

TEST(ShellLaunch, ADesktopWithoutAProgramForItIsSaidInWords) {
  struct Case {
    GQuark domain;
    int code;
    const char* message;
    const char* expected;
  } const cases[] = {
      {G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Operation not supported", "系统里没有能打开它的程序"},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such file", "No such file"},
      {G_FILE_ERROR, G_IO_ERROR_NOT_SUPPORTED, "other domain", "other domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    GError* err = g_error_new_literal(c.domain, c.code, c.message);
    EXPECT_EQ(shell::launch_error(err), c.expected);
    g_error_free(err);
  }
}

}  // namespace
