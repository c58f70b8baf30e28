#pragma once
// The fixed data the program hands to the shell: package information, the
// one window, the content security policy and the shell services the page
// may call. Built once per process on the context thread (main.cpp).
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

struct PackageInfo {
  std::string productName;
  std::string version;  // as text, e.g. "1.2.2"
  SemVer semver;
  std::string description;
  std::string packageName;
  std::string identifier;
  // The X window class (WM_CLASS), which X reads as Latin-1: the Latin part
  // of the product name.
  std::string windowClass;
};

struct WindowConfig {
  std::string label;
  bool createdAtStart = true;
  std::string url;  // an application-relative path into the asset table
  std::string title;
  int width = 0;  // logical points, the page's area
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  bool centred = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focused = true;
  bool visible = true;
  bool decorated = true;
};

struct AppContext {
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string csp;  // the served Content-Security-Policy header value
  // Shell services ("shell:…" names) the page of a window may call; the
  // program's own commands are never gated by this list.
  struct Permission {
    std::string service;
    std::vector<std::string> windows;
  };
  std::vector<Permission> permissions;
  // The custom URI scheme the shell serves the embedded assets under.
  std::string scheme;

  const WindowConfig* window(const std::string& label) const;
  bool allows(const std::string& service, const std::string& windowLabel) const;
};

// Parses "MAJOR.MINOR.PATCH" (decimal, no leading zeros except "0").
std::expected<SemVer, std::string> parse_semver(const std::string& text);

// The content security policy with the maker's site origin in connect-src.
std::string content_security_policy(const std::string& siteOrigin);

std::expected<AppContext, std::string> build_context();
