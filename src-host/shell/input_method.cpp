// The page's input-method context: GTK's input module for the user's locale
// (XIM under zh_CN, ja_JP and ko_KR, IBus or Fcitx where they run) with the
// window's own X window as its client window.
//
// WebKit's built-in context gives the module the view's drawing window. The
// XIM module asks that window for an X window id, which turns it into a
// native child window, and into a native child window this WebKit never
// presents a page drawn without GPU compositing: the window keeps the first
// frame ("读取中…") while the page runs on behind it. The toplevel is native
// already, so handing the module that one costs nothing; the cursor area is
// moved into its coordinates.
#include <algorithm>
#include <cstring>

#include "shell/internal.h"

namespace {

struct ShellInputMethod {
  WebKitInputMethodContext parent;
  // Owned: made in init, released only in finalize; every WebKit hook on this context is passed
  // through to it.
  GtkIMContext* im;
  GtkWidget* view;  // weak: the view holds this context
  // Owned copy of the last surrounding text WebKit reported, kept so the module's
  // retrieve-surrounding can be answered at any time; init starts it as an empty string, never
  // null.
  gchar* surrounding;
  guint surrounding_cursor;
};

struct ShellInputMethodClass {
  WebKitInputMethodContextClass parent_class;
};

GType shell_input_method_get_type();
// G_DEFINE_TYPE needs the get_type declaration above; it defines shell_input_method_parent_class,
// which finalize chains up to, and expects shell_input_method_init and
// shell_input_method_class_init below.
G_DEFINE_TYPE(ShellInputMethod, shell_input_method, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

ShellInputMethod* self(WebKitInputMethodContext* c) {
  return G_TYPE_CHECK_INSTANCE_CAST(c, shell_input_method_get_type(), ShellInputMethod);
}

// One to one for the listed purposes; any other WebKit purpose, including free form, becomes GTK's
// free form.
GtkInputPurpose gtk_purpose(WebKitInputPurpose p) {
  switch (p) {
    case WEBKIT_INPUT_PURPOSE_DIGITS: return GTK_INPUT_PURPOSE_DIGITS;
    case WEBKIT_INPUT_PURPOSE_NUMBER: return GTK_INPUT_PURPOSE_NUMBER;
    case WEBKIT_INPUT_PURPOSE_PHONE: return GTK_INPUT_PURPOSE_PHONE;
    case WEBKIT_INPUT_PURPOSE_URL: return GTK_INPUT_PURPOSE_URL;
    case WEBKIT_INPUT_PURPOSE_EMAIL: return GTK_INPUT_PURPOSE_EMAIL;
    case WEBKIT_INPUT_PURPOSE_PASSWORD: return GTK_INPUT_PURPOSE_PASSWORD;
    default: return GTK_INPUT_PURPOSE_FREE_FORM;
  }
}

// Built up as an int because OR-ing two enum values yields an int; a WebKit hint not listed here
// is dropped, so SPELLCHECK|LOWERCASE gives GTK's SPELLCHECK|LOWERCASE and nothing more.
GtkInputHints gtk_hints(WebKitInputHints h) {
  int out = GTK_INPUT_HINT_NONE;
  if (h & WEBKIT_INPUT_HINT_SPELLCHECK) out |= GTK_INPUT_HINT_SPELLCHECK;
  if (h & WEBKIT_INPUT_HINT_LOWERCASE) out |= GTK_INPUT_HINT_LOWERCASE;
  if (h & WEBKIT_INPUT_HINT_UPPERCASE_CHARS) out |= GTK_INPUT_HINT_UPPERCASE_CHARS;
  if (h & WEBKIT_INPUT_HINT_UPPERCASE_WORDS) out |= GTK_INPUT_HINT_UPPERCASE_WORDS;
  if (h & WEBKIT_INPUT_HINT_UPPERCASE_SENTENCES) out |= GTK_INPUT_HINT_UPPERCASE_SENTENCES;
  if (h & WEBKIT_INPUT_HINT_INHIBIT_OSK) out |= GTK_INPUT_HINT_INHIBIT_OSK;
  return GtkInputHints(out);
}

// The toplevel's window, or null before the view is in a realized window.
GdkWindow* client_window(GtkWidget* view) {
  // When the view is not yet inside a window, gtk_widget_get_toplevel returns its topmost
  // ancestor, which is not a toplevel, so the check gives null rather than some inner widget's
  // window.
  GtkWidget* top = gtk_widget_get_toplevel(view);
  return gtk_widget_is_toplevel(top) ? gtk_widget_get_window(top) : nullptr;
}


// The multicontext picks the module; the handlers below relay its signals under WebKit's names,
// each holding a plain pointer to this context.
void shell_input_method_init(ShellInputMethod* s) {
  s->im = gtk_im_multicontext_new();
  s->view = nullptr;
  s->surrounding = g_strdup("");
  s->surrounding_cursor = 0;
  auto* ctx = WEBKIT_INPUT_METHOD_CONTEXT(s);
  g_signal_connect_swapped(s->im, "preedit-start", G_CALLBACK(+[](gpointer c) {
                             g_signal_emit_by_name(c, "preedit-started");
                           }), ctx);
  g_signal_connect_swapped(s->im, "preedit-changed", G_CALLBACK(+[](gpointer c) {
                             g_signal_emit_by_name(c, "preedit-changed");
                           }), ctx);
  g_signal_connect_swapped(s->im, "preedit-end", G_CALLBACK(+[](gpointer c) {
                             g_signal_emit_by_name(c, "preedit-finished");
                           }), ctx);
  g_signal_connect(s->im, "commit", G_CALLBACK(+[](GtkIMContext*, const char* text, gpointer c) {
                     g_signal_emit_by_name(c, "committed", text);
                   }), ctx);
  // Answered from the stored copy: -1 means the copy is NUL-terminated, and TRUE tells the module
  // that surrounding text was supplied.
  g_signal_connect(s->im, "retrieve-surrounding", G_CALLBACK(+[](GtkIMContext* im, gpointer c) -> gboolean {
                     auto* me = static_cast<ShellInputMethod*>(c);
                     gtk_im_context_set_surrounding(im, me->surrounding, -1, gint(me->surrounding_cursor));
                     return TRUE;
                   }), s);
  // The module's offset and count go to WebKit as they are, the count cast to unsigned; TRUE marks
  // the request handled.
  g_signal_connect(s->im, "delete-surrounding",
                   G_CALLBACK(+[](GtkIMContext*, int offset, int n, gpointer c) -> gboolean {
                     g_signal_emit_by_name(c, "delete-surrounding", offset, guint(n));
                     return TRUE;
                   }), ctx);
  // WebKit sets the field's kind on this context: a password field tells
  // the input method to stay out of it.
  g_signal_connect(s, "notify::input-purpose", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer) {
                     auto* c = WEBKIT_INPUT_METHOD_CONTEXT(o);
                     g_object_set(self(c)->im, "input-purpose",
                                  gtk_purpose(webkit_input_method_context_get_input_purpose(c)), nullptr);
                   }), nullptr);
  g_signal_connect(s, "notify::input-hints", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer) {
                     auto* c = WEBKIT_INPUT_METHOD_CONTEXT(o);
                     g_object_set(self(c)->im, "input-hints",
                                  gtk_hints(webkit_input_method_context_get_input_hints(c)), nullptr);
                   }), nullptr);
}

// The weak pointer is removed while the view lives, so GObject never writes into this freed struct
// later; the client window is cleared before im is released.
void shell_input_method_finalize(GObject* o) {
  auto* s = self(WEBKIT_INPUT_METHOD_CONTEXT(o));
  if (s->view) g_object_remove_weak_pointer(G_OBJECT(s->view), reinterpret_cast<gpointer*>(&s->view));
  gtk_im_context_set_client_window(s->im, nullptr);
  g_object_unref(s->im);
  g_free(s->surrounding);
  G_OBJECT_CLASS(shell_input_method_parent_class)->finalize(o);
}

// The preedit's underlines as WebKit draws them, in character offsets.
GList* underlines(const gchar* text, PangoAttrList* attrs) {
  GList* out = nullptr;
  // Pango splits the attributes into ranges; the iterator starts on the first range, hence
  // do-while, and a continue still reaches the advance in the condition.
  PangoAttrIterator* it = pango_attr_list_get_iterator(attrs);
  do {
    auto* line = reinterpret_cast<PangoAttrInt*>(pango_attr_iterator_get(it, PANGO_ATTR_UNDERLINE));
    if (!line || line->value == PANGO_UNDERLINE_NONE) continue;
    gint start = 0, end = 0;
    pango_attr_iterator_range(it, &start, &end);
    // Pango ranges are byte indices and the last one ends at G_MAXINT, so both ends are clamped to
    // the text's length, then turned into character offsets: in "中a" (four bytes), bytes 0 to
    // G_MAXINT become bytes 0 to 4, then characters 0 to 2.
    const glong len = glong(strlen(text));
    start = gint(std::min<glong>(start, len));
    end = gint(std::min<glong>(end, len));
    auto* u = webkit_input_method_underline_new(guint(g_utf8_pointer_to_offset(text, text + start)),
                                                guint(g_utf8_pointer_to_offset(text, text + end)));
    if (auto* color = reinterpret_cast<PangoAttrColor*>(pango_attr_iterator_get(it, PANGO_ATTR_UNDERLINE_COLOR))) {
      // Pango's 16-bit channels are scaled to 0..1; the underline is always opaque.
      GdkRGBA rgba{color->color.red / 65535., color->color.green / 65535., color->color.blue / 65535., 1.};
      webkit_input_method_underline_set_color(u, &rgba);
    }
    // Prepending then reversing once keeps the ranges in text order without walking the list on
    // each add.
    out = g_list_prepend(out, u);
  } while (pango_attr_iterator_next(it));
  pango_attr_iterator_destroy(it);
  return g_list_reverse(out);
}

// Each out pointer may be null: the text passes to the caller only when asked for, else it is
// freed, and underlines are read from it before that.
void get_preedit(WebKitInputMethodContext* c, gchar** text, GList** lines, guint* cursor) {
  gchar* t = nullptr;
  PangoAttrList* attrs = nullptr;
  gint at = 0;
  gtk_im_context_get_preedit_string(self(c)->im, &t, &attrs, &at);
  if (lines) *lines = underlines(t, attrs);
  if (cursor) *cursor = guint(at);
  if (text)
    *text = t;
  else
    g_free(t);
  pango_attr_list_unref(attrs);
}

// WebKit gives the area in the view's coordinates, but the module's client window is the
// toplevel's, so it is moved into toplevel coordinates; outside a toplevel it goes unchanged, and
// with the view gone nothing is sent.
void notify_cursor_area(WebKitInputMethodContext* c, int x, int y, int w, int h) {
  auto* s = self(c);
  if (!s->view) return;
  GtkWidget* top = gtk_widget_get_toplevel(s->view);
  int tx = x, ty = y;
  if (gtk_widget_is_toplevel(top)) gtk_widget_translate_coordinates(s->view, top, x, y, &tx, &ty);
  GdkRectangle area{tx, ty, w, h};
  gtk_im_context_set_cursor_location(s->im, &area);
}

// Stores at most length bytes and hands them to the module at once as well; the last argument is
// not used.
void notify_surrounding(WebKitInputMethodContext* c, const gchar* text, guint length, guint cursor, guint) {
  auto* s = self(c);
  g_free(s->surrounding);
  s->surrounding = g_strndup(text, length);
  s->surrounding_cursor = cursor;
  gtk_im_context_set_surrounding(s->im, s->surrounding, -1, gint(cursor));
}

// Captureless lambdas convert to the function pointers WebKit's class expects; each hook forwards
// to im.
void shell_input_method_class_init(ShellInputMethodClass* k) {
  G_OBJECT_CLASS(k)->finalize = shell_input_method_finalize;
  auto* w = WEBKIT_INPUT_METHOD_CONTEXT_CLASS(k);
  w->set_enable_preedit = [](WebKitInputMethodContext* c, gboolean on) {
    gtk_im_context_set_use_preedit(self(c)->im, on);
  };
  w->get_preedit = get_preedit;
  w->filter_key_event = [](WebKitInputMethodContext* c, GdkEventKey* e) -> gboolean {
    return gtk_im_context_filter_keypress(self(c)->im, e);
  };
  w->notify_focus_in = [](WebKitInputMethodContext* c) { gtk_im_context_focus_in(self(c)->im); };
  w->notify_focus_out = [](WebKitInputMethodContext* c) { gtk_im_context_focus_out(self(c)->im); };
  w->notify_cursor_area = notify_cursor_area;
  w->notify_surrounding = notify_surrounding;
  w->reset = [](WebKitInputMethodContext* c) { gtk_im_context_reset(self(c)->im); };
}

}  // namespace

namespace shell {

// The view is kept as a weak pointer, so it is nulled when the view goes; the handlers are tied to
// this context by g_signal_connect_object and end when it is finalized.
void use_window_input_method(WebKitWebView* view) {
  auto* s = static_cast<ShellInputMethod*>(g_object_new(shell_input_method_get_type(), nullptr));
  s->view = GTK_WIDGET(view);
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&s->view));
  // Realize hands the module the toplevel's window, not the view's drawing window; unrealize takes
  // it away again before that window goes.
  g_signal_connect_object(view, "realize", G_CALLBACK(+[](GtkWidget* v, gpointer d) {
                            gtk_im_context_set_client_window(static_cast<ShellInputMethod*>(d)->im, client_window(v));
                          }), s, GConnectFlags(0));
  g_signal_connect_object(view, "unrealize", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                            gtk_im_context_set_client_window(static_cast<ShellInputMethod*>(d)->im, nullptr);
                          }), s, GConnectFlags(0));
  webkit_web_view_set_input_method_context(view, WEBKIT_INPUT_METHOD_CONTEXT(s));
  // Drops the reference from g_object_new; from here the view's hold on the context keeps it
  // alive.
  g_object_unref(s);
}

}  // namespace shell
