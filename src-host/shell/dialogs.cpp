// File dialogs (GtkFileChooserNative) and reveal-in-file-manager, offered
// to the page as "shell:dialog_open", "shell:dialog_save" and
// "shell:reveal". They answer later: each keeps its reply until done.
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "core/files.h"
#include "settings/vault_path.h"
#include "shell/internal.h"

using nlohmann::json;

namespace shell {

namespace {

struct Pending {
  WebKitScriptMessageReply* reply;
  ShellApp* app;
  std::string path;  // reveal only

  Pending(ShellApp& a, WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)), app(&a) {}
  ~Pending() { webkit_script_message_reply_unref(reply); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
};

std::string arg_error(const char* cmd, const char* key, const std::string& reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

// Optional keys of the dialog options; a wrong type is an argument error.
std::expected<std::optional<std::string>, std::string> opt_string(const json& a, const char* cmd,
                                                                   const char* key) {
  auto it = a.find(key);
  if (it == a.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(arg_error(cmd, key, invalid_type(*it, "a string")));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<bool, std::string> opt_bool(const json& a, const char* cmd, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::unexpected(arg_error(cmd, key, invalid_type(*it, "a boolean")));
  return it->get<bool>();
}

std::expected<void, std::string> add_filters(GtkFileChooser* chooser, const json& a, const char* cmd) {
  auto it = a.find("filters");
  if (it == a.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(arg_error(cmd, "filters", invalid_type(*it, "a sequence")));
  for (const auto& f : *it) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array())
      return std::unexpected(arg_error(cmd, "filters", "expected {name, extensions}"));
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) {
        g_object_unref(g_object_ref_sink(filter));
        return std::unexpected(arg_error(cmd, "filters", invalid_type(e, "a string")));
      }
      std::string ext = e.get<std::string>();
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating ref
  }
  return {};
}

// True when the path named the folder the dialog opens in.
bool place_default(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (path.empty()) return false;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return true;
  }
  gchar* dir = g_path_get_dirname(path.c_str());
  gchar* base = g_path_get_basename(path.c_str());
  bool placed = false;
  if (g_path_is_absolute(path.c_str()) && g_file_test(dir, G_FILE_TEST_IS_DIR))
    placed = gtk_file_chooser_set_current_folder(chooser, dir);
  if (saving)
    gtk_file_chooser_set_current_name(chooser, base);
  else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
    placed = gtk_file_chooser_set_filename(chooser, path.c_str()) || placed;
  g_free(dir);
  g_free(base);
  return placed;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (file) {
      reply_json(p->reply, std::string(file));
      g_free(file);
    } else {
      reply_json(p->reply, nullptr);
    }
  } else {
    reply_json(p->reply, nullptr);
  }
  delete p;
  g_object_unref(dialog);
}

void run_chooser(ShellApp& app, const json& args, WebKitScriptMessageReply* reply, bool saving) {
  const char* cmd = saving ? "shell:dialog_save" : "shell:dialog_open";
  auto title = opt_string(args, cmd, "title");
  if (!title) return reply_error(reply, title.error());
  auto defaultPath = opt_string(args, cmd, "defaultPath");
  if (!defaultPath) return reply_error(reply, defaultPath.error());
  bool directory = false;
  if (!saving) {
    auto d = opt_bool(args, cmd, "directory");
    if (!d) return reply_error(reply, d.error());
    directory = *d;
  }
  GtkFileChooserAction action = saving     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string shown = title->value_or(saving ? "保存" : directory ? "选择文件夹" : "打开");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      shown.c_str(), app.gtk_window(), action, saving ? "保存" : directory ? "选择" : "打开", "取消");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto ok = add_filters(chooser, args, cmd); !ok) {
    g_object_unref(dialog);
    return reply_error(reply, ok.error());
  }
  // Without a folder of the page's the toolkit would start in the program's
  // working folder, which has nothing to do with the user's files.
  const bool placed = *defaultPath && place_default(chooser, **defaultPath, saving);
  if (!placed) {
    if (auto folder = paths::dialog_start_folder()) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending(app, reply));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// ---- reveal ----------------------------------------------------------------

void open_folder_of(Pending* p) {
  std::string folder = p->path;
  if (!g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
    gchar* dir = g_path_get_dirname(folder.c_str());
    folder = dir;
    g_free(dir);
  }
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &err);
  if (uri) {
    g_app_info_launch_default_for_uri(uri, nullptr, &err);
    g_free(uri);
  }
  if (err) {
    reply_error(p->reply, fmt::format("{}（{}）", p->path, launch_error(err)));
    g_error_free(err);
  } else {
    reply_json(p->reply, nullptr);
  }
  delete p;
}

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GError* err = nullptr;
  GVariant* ret = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  if (ret) {
    g_variant_unref(ret);
    reply_json(p->reply, nullptr);
    delete p;
    return;
  }
  g_error_free(err);
  open_folder_of(p);  // no file manager service: open the folder instead
}

bool session_bus_known() {
  // Without an address GLib would try to autolaunch a bus daemon.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS);
}

}  // namespace

void dialog_open(ShellApp& app, const json& args, WebKitScriptMessageReply* reply) {
  run_chooser(app, args, reply, false);
}

void dialog_save(ShellApp& app, const json& args, WebKitScriptMessageReply* reply) {
  run_chooser(app, args, reply, true);
}

void reveal(ShellApp& app, const json& args, WebKitScriptMessageReply* reply) {
  auto it = args.find("path");
  if (it == args.end())
    return reply_error(reply, arg_error("shell:reveal", "path",
                                        "command shell:reveal missing required key path"));
  if (!it->is_string())
    return reply_error(reply, arg_error("shell:reveal", "path", invalid_type(*it, "a string")));
  // The system would cut the path at the NUL and show another file.
  if (auto ok = files::refuse_nul(it->get<std::string>()); !ok) return reply_error(reply, ok.error());
  auto* p = new Pending(app, reply);
  p->path = it->get<std::string>();
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(p->path.c_str(), nullptr, &err);
  if (!uri) {
    reply_error(p->reply, fmt::format("{}（{}）", p->path, err->message));
    g_error_free(err);
    delete p;
    return;
  }
  GDBusConnection* bus = session_bus_known() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)
                                             : nullptr;
  if (!bus) {
    g_free(uri);
    open_folder_of(p);
    return;
  }
  const gchar* uris[] = {uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, on_show_items, p);
  g_object_unref(bus);
  g_free(uri);
}

}  // namespace shell
