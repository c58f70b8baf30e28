#include "platform/pasteboard.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstring>
#include <future>
#include <thread>

#include "core/app_handle.h"

namespace platform {

namespace {

std::thread::id main_thread;

GtkClipboard* board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

struct Scan {
  int event_type;
  Atom selection;
  int found;
};

// Counts, without taking them out of the queue, the selection-owner
// notifications for CLIPBOARD that Xlib holds but GDK has not yet handed on.
Bool count_pending(Display*, XEvent* ev, XPointer arg) {
  auto* scan = reinterpret_cast<Scan*>(arg);
  if (ev->type == scan->event_type &&
      reinterpret_cast<XFixesSelectionNotifyEvent*>(ev)->selection == scan->selection)
    ++scan->found;
  return False;
}

// Owner changes the X server has already produced but the main loop has not
// yet delivered as "owner-change": the page's write lands this way only a
// moment after the page was told it succeeded.
int pending_owner_changes() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return 0;
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  int opcode = 0, event_base = 0, error_base = 0;
  if (!XQueryExtension(dpy, "XFIXES", &opcode, &event_base, &error_base)) return 0;
  XSync(dpy, False);  // every notification caused so far is now queued
  Scan scan{event_base + XFixesSelectionNotify, gdk_x11_get_xatom_by_name_for_display(display, "CLIPBOARD"), 0};
  XEvent ev;
  XCheckIfEvent(dpy, &ev, count_pending, reinterpret_cast<XPointer>(&scan));
  // One may already be translated and waiting in GDK's own queue.
  if (GdkEvent* next = gdk_display_peek_event(display)) {
    if (next->type == GDK_OWNER_CHANGE && next->owner_change.selection == GDK_SELECTION_CLIPBOARD)
      ++scan.found;
    gdk_event_free(next);
  }
  return scan.found;
}

constexpr const char* HINT_TARGET = "x-kde-passwordManagerHint";
constexpr const char* HINT_VALUE = "secret";

enum Info : guint { TEXT_INFO, HINT_INFO };

// The copy as GTK serves it: the host's only copy of the text, wiped when
// GTK lets it go (a clear, our next copy, or another owner taking over).
struct Copy {
  std::string text;
  ~Copy() { explicit_bzero(text.data(), text.size()); }
};

void serve_copy(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
  const auto* copy = static_cast<const Copy*>(owner);
  if (info == HINT_INFO) {
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(HINT_VALUE), std::strlen(HINT_VALUE));
  } else {
    gtk_selection_data_set_text(data, copy->text.data(), static_cast<gint>(copy->text.size()));
  }
}

void drop_copy(GtkClipboard*, gpointer owner) { delete static_cast<Copy*>(owner); }

bool write_now(const std::string& text) {
  static const GtkTargetEntry targets[] = {
      {const_cast<gchar*>("UTF8_STRING"), 0, TEXT_INFO},
      {const_cast<gchar*>("COMPOUND_TEXT"), 0, TEXT_INFO},
      {const_cast<gchar*>("TEXT"), 0, TEXT_INFO},
      {const_cast<gchar*>("STRING"), 0, TEXT_INFO},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, TEXT_INFO},
      {const_cast<gchar*>("text/plain"), 0, TEXT_INFO},
      {const_cast<gchar*>(HINT_TARGET), 0, HINT_INFO},
  };
  auto* copy = new Copy{text};
  // Left unstorable on purpose: a clipboard manager asked to keep the
  // content at exit would keep the secret that the exit clears.
  if (!gtk_clipboard_set_with_data(board(), targets, G_N_ELEMENTS(targets), serve_copy, drop_copy, copy)) {
    delete copy;
    return false;
  }
  // The owner change reaches the server now, so the count read next (on
  // this thread) finds its notification already under way.
  gdk_display_flush(gdk_display_get_default());
  return true;
}

}  // namespace

void GtkPasteboard::attach(AppHandle& app) {
  main_thread = std::this_thread::get_id();
  app_.store(&app);
  g_signal_connect(board(), "owner-change",
                   G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer self) {
                     static_cast<GtkPasteboard*>(self)->note_owner_change();
                   }),
                   this);
}

void GtkPasteboard::note_owner_change() {
  if (counted_ahead_ > 0) {
    --counted_ahead_;
    return;
  }
  count_.fetch_add(1, std::memory_order_relaxed);
}

std::int64_t GtkPasteboard::change_count() {
  if (app_.load() && std::this_thread::get_id() == main_thread) {
    // Count what is on its way now, so that the watcher thread, which cannot
    // ask the display, sees the same number as this reader.
    // Those counted ahead earlier are still among the pending ones.
    if (const std::int64_t pending = pending_owner_changes(); pending > counted_ahead_) {
      count_.fetch_add(pending - counted_ahead_, std::memory_order_relaxed);
      counted_ahead_ = pending;
    }
  }
  return count_.load(std::memory_order_relaxed);
}

void GtkPasteboard::clear() {
  AppHandle* app = app_.load();
  if (!app) return;
  // The decision to clear rests on a count read moments ago; read it once
  // more where the clear happens, so a write that landed in between stays.
  const std::int64_t expected = count_.load(std::memory_order_relaxed);
  app->run_on_main([this, expected] {
    if (change_count() != expected) return;
    // GTK drops content it set itself (the program's copy comes through GTK
    // in this process); giving up the selection on the server as well covers
    // a copy GTK no longer tracks.
    GdkDisplay* display = gdk_display_get_default();
    gtk_clipboard_clear(board());
    gdk_selection_owner_set_for_display(display, nullptr, GDK_SELECTION_CLIPBOARD, GDK_CURRENT_TIME,
                                        TRUE);
    // At exit the process may end before the loop flushes the request.
    gdk_display_flush(display);
  });
}

bool GtkPasteboard::write(const std::string& text) {
  AppHandle* app = app_.load();
  if (!app) return false;
  if (std::this_thread::get_id() == main_thread) return write_now(text);
  std::promise<bool> done;
  auto written = done.get_future();
  app->run_on_main([&text, &done] { done.set_value(write_now(text)); });
  return written.get();
}

}  // namespace platform
