/*
 * Looks up the caller's logind session object path, then reads two boolean properties of it with
 * blocking system-bus calls. A failure, timeout or unexpected reply type at any step leaves that
 * flag empty rather than guessing. If no session path is found, neither property is read, so both
 * flags stay empty.
 */
#include "platform/session.h"

#include <gio/gio.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace platform {

namespace {

constexpr const char* LOGIND = "org.freedesktop.login1";
// This applies to each call. A read() makes up to four calls (two lookups, two properties), so it
// waits at most about two seconds in all.
constexpr int CALL_TIMEOUT_MS = 500;

// The caller's own session: by XDG_SESSION_ID when set, else by process id.
std::string find_session(GDBusConnection* bus) {
  GVariant* reply = nullptr;
  // An empty XDG_SESSION_ID is treated like an unset one.
  if (const char* id = g_getenv("XDG_SESSION_ID"); id && *id)
    reply = g_dbus_connection_call_sync(bus, LOGIND, "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "GetSession",
                                        g_variant_new("(s)", id), G_VARIANT_TYPE("(o)"),
                                        G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr,
                                        nullptr);
  // Reached when the variable is unset or empty, and also when the lookup by id failed or timed
  // out.
  if (!reply)
    reply = g_dbus_connection_call_sync(bus, LOGIND, "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "GetSessionByPID",
                                        g_variant_new("(u)", guint32(getpid())),
                                        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                        CALL_TIMEOUT_MS, nullptr, nullptr);
  // The empty path tells read() that no session was found.
  if (!reply) return {};
  const char* path = nullptr;
  // "&o" borrows the path from the reply, so it is copied into `out` before the reply is released.
  g_variant_get(reply, "(&o)", &path);
  std::string out = path ? path : "";
  g_variant_unref(reply);
  return out;
}

std::optional<bool> read_bool(GDBusConnection* bus, const std::string& path, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, LOGIND, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.login1.Session", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, nullptr);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  // Unpacking "v" yields its own reference, which is released apart from the reply.
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> out;
  // A value of any other type counts as absent.
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    out = g_variant_get_boolean(value) != FALSE;
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

}  // namespace

autolock::SessionFlags LogindSession::read() {
  // The system bus connection is GIO's shared one; absent bus: unknown.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  // With no system bus, both flags stay unknown.
  if (!bus) return {};
  autolock::SessionFlags f;
  const std::string path = find_session(bus);
  if (!path.empty()) {
    f.screen_locked = read_bool(bus, path, "LockedHint");
    f.on_console = read_bool(bus, path, "Active");
  }
  g_object_unref(bus);
  return f;
}

}  // namespace platform
