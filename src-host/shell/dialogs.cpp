// File dialogs (GtkFileChooserNative) and reveal-in-file-manager, offered
// to the page as "shell:dialog_open", "shell:dialog_save" and
// "shell:reveal". They answer later: each keeps its reply until done.
// Neither ever looks at a disk on this thread, the window's: the folders a
// dialog may start in and what a revealed path names are asked on look
// threads with a deadline (core/folder_look.h), and the bus and the folder
// opener are asked asynchronously.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/folder_look.h"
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

// How long a dialog waits for the looks at the folders it may start in
// before it opens in one that has answered: a disk that stopped answering
// must not keep the dialog, let alone the window, waiting.
constexpr std::chrono::milliseconds START_LOOK_WAIT{300};

// A dialog the page asked for: looked for a place to start, then shown,
// until it is answered or taken away by a lock. Main thread only.
struct Chooser {
  std::unique_ptr<Pending> pending;
  GtkFileChooserNative* dialog = nullptr;
  bool saving = false;
  std::optional<std::string> defaultPath;
};

std::map<unsigned, std::unique_ptr<Chooser>>& choosers() {
  static std::map<unsigned, std::unique_ptr<Chooser>> open;
  return open;
}

// Answers the page and lets the dialog go.
void finish(unsigned id, std::optional<std::string> chosen) {
  auto it = choosers().find(id);
  if (it == choosers().end()) return;
  std::unique_ptr<Chooser> c = std::move(it->second);
  choosers().erase(it);
  g_signal_handlers_disconnect_by_data(c->dialog, GUINT_TO_POINTER(id));
  if (chosen)
    reply_json(c->pending->reply, *chosen);
  else
    reply_json(c->pending->reply, nullptr);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(c->dialog));
  g_object_unref(c->dialog);
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = file;
      g_free(file);
    }
  }
  finish(GPOINTER_TO_UINT(data), std::move(chosen));
}

// The looks a dialog starts with: the page's own place first (the path as
// a folder, then its folder; only an absolute path names one), then where
// the user's files are. None of them runs here.
std::vector<folder_look::Candidate> start_candidates(const std::optional<std::string>& defaultPath) {
  std::vector<folder_look::Candidate> out;
  if (defaultPath && !defaultPath->empty() && g_path_is_absolute(defaultPath->c_str())) {
    out.push_back(folder_look::folder(*defaultPath));
    if (auto parent = files::parent_of(*defaultPath)) out.push_back(folder_look::folder(*parent));
  }
  for (auto& c : paths::dialog_start_candidates()) out.push_back(std::move(c));
  return out;
}

// Places the dialog where the looks found a folder, with the page's name
// filled in, and shows it. The toolkit lists the folder it is given, so it
// is only ever given one that has just answered.
void show_placed(unsigned id, const std::optional<folder_look::Chosen>& chosen) {
  auto it = choosers().find(id);
  if (it == choosers().end()) return;  // taken away by a lock meanwhile
  Chooser& c = *it->second;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(c.dialog);
  const bool own = c.defaultPath && !c.defaultPath->empty();
  const bool is_folder_itself = own && chosen && chosen->index == 0 && g_path_is_absolute(c.defaultPath->c_str());
  const bool in_its_folder = own && chosen && chosen->index == 1 && g_path_is_absolute(c.defaultPath->c_str());
  if (chosen) gtk_file_chooser_set_current_folder(chooser, chosen->folder.c_str());
  if (own && !is_folder_itself) {
    if (c.saving) {
      gchar* base = g_path_get_basename(c.defaultPath->c_str());
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(base);
    } else if (in_its_folder) {
      // Selected when it is there; the toolkit looks in the folder itself.
      gtk_file_chooser_set_filename(chooser, c.defaultPath->c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(c.dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(c.dialog));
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
  static unsigned next_id = 0;
  const unsigned id = ++next_id;
  auto c = std::make_unique<Chooser>();
  c->pending = std::make_unique<Pending>(app, reply);
  c->dialog = dialog;
  c->saving = saving;
  c->defaultPath = *defaultPath;
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), GUINT_TO_POINTER(id));
  choosers().emplace(id, std::move(c));
  // Without a folder of the page's the toolkit would start in the program's
  // working folder, which has nothing to do with the user's files. Which
  // folder answers is asked off this thread: the vault's folder may be on
  // a disk that stopped answering.
  folder_look::first_folder(start_candidates(*defaultPath), START_LOOK_WAIT,
                            [&app, id](std::optional<folder_look::Chosen> chosen) {
                              app.run_on_main([id, chosen = std::move(chosen)] { show_placed(id, chosen); });
                            });
}

// ---- reveal ----------------------------------------------------------------

// How long the file manager may take to answer ShowItems before the folder
// is opened instead, and how long the look at what the path names may take
// before its folder is taken as it is written.
constexpr guint SHOW_ITEMS_WAIT_MS = 5000;
constexpr std::chrono::milliseconds REVEAL_LOOK_WAIT{300};

// A reveal under way: asked of the file manager, else of the program that
// opens folders. Nothing in it waits: every step is a callback on the main
// loop, and the one look at the disk runs on a look's thread.
struct Reveal {
  std::unique_ptr<Pending> p;
  std::string uri;
  GCancellable* cancel = g_cancellable_new();
  guint timer = 0;
  int out = 0;            // callbacks still to come
  bool shown = false;     // ShowItems is over (answered, failed or given up on)
  bool answered = false;  // the page has its answer

  ~Reveal() {
    if (timer) g_source_remove(timer);
    g_object_unref(cancel);
  }
  // One callback came back; the last one lets go.
  static void back(Reveal* r) {
    if (--r->out == 0 && r->answered) delete r;
  }
  void answer_ok() {
    reply_json(p->reply, nullptr);
    answered = true;
  }
  void answer_error(const std::string& why) {
    reply_error(p->reply, fmt::format("{}（{}）", p->path, why));
    answered = true;
  }
};

void open_folder(Reveal* r);

void on_launched(GObject* source, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Reveal*>(data);
  GError* err = nullptr;
  if (g_app_info_launch_uris_finish(G_APP_INFO(source), result, &err)) {
    r->answer_ok();
  } else {
    r->answer_error(launch_error(err));
    g_error_free(err);
  }
  Reveal::back(r);
}

// Hands the folder to the program that opens folders. The folder's kind is
// known, so nothing asks the disk what it is (the toolkit's own opener
// would, on this thread).
void launch_folder(Reveal* r, const std::filesystem::path& folder) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &err);
  GAppInfo* opener = uri ? g_app_info_get_default_for_type("inode/directory", FALSE) : nullptr;
  if (!uri) {
    r->answer_error(err->message);
    g_error_free(err);
  } else if (!opener) {
    GError none{G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, const_cast<gchar*>("")};
    r->answer_error(launch_error(&none));
  } else {
    GList* uris = g_list_append(nullptr, uri);
    ++r->out;
    g_app_info_launch_uris_async(opener, uris, nullptr, nullptr, on_launched, r);
    g_list_free(uris);
  }
  if (opener) g_object_unref(opener);
  g_free(uri);
}

// The path's folder: the path itself when it is one, else the folder it is
// in, asked on a look's thread; a disk that does not answer in time gets the
// folder as written.
void open_folder(Reveal* r) {
  const std::filesystem::path path = r->p->path;
  const auto parent = files::parent_of(path).value_or(path);
  std::vector<folder_look::Candidate> looks{folder_look::folder(path)};
  ++r->out;
  ShellApp& app = *r->p->app;
  folder_look::first_folder(std::move(looks), REVEAL_LOOK_WAIT, [&app, r, parent](std::optional<folder_look::Chosen> c) {
    app.run_on_main([r, folder = c ? c->folder : parent] {
      launch_folder(r, folder);
      Reveal::back(r);
    });
  });
}

// ShowItems is over without the file manager's yes: the folder instead.
void show_items_failed(Reveal* r) {
  if (r->shown) return;
  r->shown = true;
  g_cancellable_cancel(r->cancel);
  open_folder(r);
}

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Reveal*>(data);
  GError* err = nullptr;
  GVariant* ret = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  if (ret) g_variant_unref(ret);
  if (err) g_error_free(err);
  if (!r->shown) {
    if (ret) {
      r->shown = true;
      r->answer_ok();
      if (r->timer) {
        g_source_remove(r->timer);
        r->timer = 0;
        --r->out;
      }
    } else {
      show_items_failed(r);
    }
  }
  Reveal::back(r);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Reveal*>(data);
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!r->shown) {
    if (!bus) {
      show_items_failed(r);
    } else {
      const gchar* uris[] = {r->uri.c_str(), nullptr};
      ++r->out;
      g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                             nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(SHOW_ITEMS_WAIT_MS), r->cancel,
                             on_show_items, r);
    }
  }
  if (bus) g_object_unref(bus);
  Reveal::back(r);
}

bool session_bus_known() {
  // Without an address GLib would try to autolaunch a bus daemon.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS);
}

}  // namespace

void close_file_dialogs() {
  std::vector<unsigned> ids;
  for (const auto& [id, c] : choosers()) ids.push_back(id);
  for (unsigned id : ids) finish(id, std::nullopt);
}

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
  auto* r = new Reveal();
  r->p = std::make_unique<Pending>(app, reply);
  r->p->path = it->get<std::string>();
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(r->p->path.c_str(), nullptr, &err);
  if (!uri) {
    r->answer_error(err->message);
    g_error_free(err);
    delete r;
    return;
  }
  r->uri = uri;
  g_free(uri);
  // The bus is reached without waiting on it (a bus that does not answer
  // its greeting would hold this thread), and the file manager gets a
  // bounded time for the whole of it.
  ++r->out;  // the timer's
  r->timer = g_timeout_add(SHOW_ITEMS_WAIT_MS, +[](gpointer d) -> gboolean {
    auto* waited = static_cast<Reveal*>(d);
    waited->timer = 0;
    show_items_failed(waited);
    Reveal::back(waited);
    return G_SOURCE_REMOVE;
  }, r);
  if (!session_bus_known()) {
    show_items_failed(r);
    return;
  }
  ++r->out;
  g_bus_get(G_BUS_TYPE_SESSION, r->cancel, on_bus, r);
}

}  // namespace shell
