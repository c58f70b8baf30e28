#pragma once
// The version query and link opening. The program's own links open only when
// they begin with one of its allowed prefixes; an entry's address only when
// it is an http or https address. Everything else is refused, not opened.
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "site.h"

class AppHandle;

namespace update {

// The maker's site, the donation site and the maker's page on the code host,
// all from site.json, tested in this order.
inline constexpr std::array<std::string_view, 3> ALLOWED_PREFIXES{
    site::sitePrefix, site::donatePrefix, site::codeHostPrefix};

// The package version, as the About panel shows it.
std::string app_version(const AppHandle& app);

bool entry_url_allowed(std::string_view url);
bool external_url_allowed(std::string_view url);

std::expected<void, std::string> open_entry_url(AppHandle& app, const std::string& url);
std::expected<void, std::string> open_external(AppHandle& app, const std::string& url);

}  // namespace update
