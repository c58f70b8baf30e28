#include "desktop/update.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/app_handle.h"

namespace update {

namespace {

// Unicode lower-casing of the whole address followed by a prefix test of
// "http://" or "https://" gives the same verdict as an ASCII-only
// case-insensitive test: no character outside ASCII lower-cases into any of
// "h", "t", "p", "s", ":" or "/".
bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::expected<void, std::string> open_checked(AppHandle& app, const std::string& url, bool allowed) {
  if (!allowed) return std::unexpected(fmt::format("不允许打开的地址：{}", url));
  // The opener's sentence as it is: the page's toast already begins with
  // "打开链接失败：" or "打开失败：".
  return app.open_url(url);
}

}  // namespace

std::string app_version(const AppHandle& app) { return app.package().version; }

bool entry_url_allowed(std::string_view url) {
  return starts_with_ascii_nocase(url, "http://") || starts_with_ascii_nocase(url, "https://");
}

bool external_url_allowed(std::string_view url) {
  return std::any_of(ALLOWED_PREFIXES.begin(), ALLOWED_PREFIXES.end(),
                     [url](std::string_view p) { return url.starts_with(p); });
}

std::expected<void, std::string> open_entry_url(AppHandle& app, const std::string& url) {
  return open_checked(app, url, entry_url_allowed(url));
}

std::expected<void, std::string> open_external(AppHandle& app, const std::string& url) {
  return open_checked(app, url, external_url_allowed(url));
}

}  // namespace update
