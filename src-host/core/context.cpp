#include "core/context.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "site.h"

const WindowConfig* AppContext::window(const std::string& label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

bool AppContext::allows(const std::string& service, const std::string& windowLabel) const {
  for (const auto& p : permissions)
    if (p.service == service)
      return std::find(p.windows.begin(), p.windows.end(), windowLabel) != p.windows.end();
  return false;
}

std::expected<SemVer, std::string> parse_semver(const std::string& text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    const char* start = p;
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == start || (next - start > 1 && *start == '0'))
      return std::unexpected(fmt::format("版本号不合法：{}", text));
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::unexpected(fmt::format("版本号不合法：{}", text));
      ++p;
    }
  }
  if (p != end) return std::unexpected(fmt::format("版本号不合法：{}", text));
  return v;
}

std::string content_security_policy(const std::string& siteOrigin) {
  // The bridge is a WebKit script message handler: it is not a network
  // request, so connect-src needs no IPC scheme or origin for it. The
  // maker's site is there for the manual update check.
  return fmt::format(
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; "
      "style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
      "connect-src 'self' {}",
      siteOrigin);
}

std::expected<AppContext, std::string> build_context() {
  AppContext c;
  c.package.productName = "Kestrelane 密码管理";
  c.package.version = "1.2.2";
  auto semver = parse_semver(c.package.version);
  if (!semver) return std::unexpected(semver.error());
  c.package.semver = *semver;
  c.package.description = "Kestrelane 密码管理 · macOS 桌面密码管理器";
  c.package.packageName = "kestrelane-vault";
  c.package.identifier = "com.kestrelane.vault";
  c.package.windowClass = "Kestrelane";

  WindowConfig w;
  w.label = "main";
  w.createdAtStart = true;
  w.url = "index.html";
  w.title = c.package.productName;
  w.width = 1080;
  w.height = 720;
  w.minWidth = 860;
  w.minHeight = 560;
  c.windows.push_back(w);

  c.csp = content_security_policy(site::siteOrigin);
  c.scheme = "kestrelane";
  // The shell services the page may call, each for the window "main" only.
  // Nothing that opens addresses, touches files directly or changes the
  // window is on it.
  for (const char* s : {"shell:dialog_open", "shell:dialog_save", "shell:reveal",
                        "shell:window_focused"})
    c.permissions.push_back({s, {"main"}});
  return c;
}
