/*
 * Each call works from a fresh query of the X server rather than kept state. The server gives the
 * group count and key symbols; the root window's rules property gives layout names. current() and
 * select() read and lock the server's locked group directly, and the other calls range-check the
 * group first.
 */
#include "platform/xkb_input.h"

#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <cstring>
#include <memory>
#include <vector>

namespace platform {

namespace {

// Null when there is no default display or it is not an X11 one; each public method then gives up.
Display* x_display() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
  return gdk_x11_display_get_xdisplay(d);
}

struct KbFree {
  void operator()(XkbDescPtr kb) const { XkbFreeKeyboard(kb, 0, True); }
};
using Keyboard = std::unique_ptr<XkbDescRec, KbFree>;

// Fetches key symbols, group names and the group count. Any failed fetch frees the partial
// description through the deleter and returns null.
Keyboard keyboard(Display* dpy) {
  Keyboard kb(XkbGetMap(dpy, XkbKeySymsMask, XkbUseCoreKbd));
  if (!kb) return nullptr;
  if (XkbGetNames(dpy, XkbGroupNamesMask, kb.get()) != Success) return nullptr;
  if (XkbGetControls(dpy, XkbGroupsWrapMask, kb.get()) != Success) return nullptr;
  return kb;
}

// 0 when controls were not loaded, which puts every source out of range.
int group_count(XkbDescPtr kb) { return kb->ctrls ? kb->ctrls->num_groups : 0; }

// Whether some key of the group types the Latin "a" without modifiers. The
// key itself differs between Latin layouts (AZERTY has "a" where QWERTY has
// "q"), so every key is asked.
bool group_types_latin_a(XkbDescPtr kb, int group) {
  // Keys with fewer groups than `group` are skipped before their symbols are read. Level 0 is the
  // unshifted symbol.
  for (int kc = kb->min_key_code; kc <= kb->max_key_code; ++kc)
    if (group < XkbKeyNumGroups(kb, kc) && XkbKeySymEntry(kb, kc, 0, group) == XK_a) return true;
  return false;
}

// Layout names per group from the root window's _XKB_RULES_NAMES: rules,
// model, layouts, variants, options as consecutive zero-terminated texts.
std::vector<std::string> split(const std::string& s) {
  // Empty pieces are kept: "us,,de" gives "us", "", "de", and "" gives one empty piece.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::vector<std::string> layout_names(Display* dpy) {
  // The atom is not created here: if it does not exist, the property was never set.
  Atom prop = XInternAtom(dpy, "_XKB_RULES_NAMES", True);
  if (prop == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units, so at most 4096 bytes are read and a longer property is
  // cut off.
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), prop, 0, 1024, False, XA_STRING, &type,
                         &format, &n, &after, &data) != Success || !data)
    return {};
  std::vector<std::string> parts;
  for (unsigned long i = 0; i < n && parts.size() < 5;) {
    const char* p = reinterpret_cast<const char*>(data) + i;
    // strnlen is bounded by the bytes left, so a missing final NUL cannot run past the data.
    std::size_t len = strnlen(p, n - i);
    parts.emplace_back(p, len);
    i += len + 1;
  }
  XFree(data);
  // The layouts are the third part; without them there are no names.
  if (parts.size() < 3) return {};
  std::vector<std::string> layouts = split(parts[2]);
  std::vector<std::string> variants = parts.size() > 3 ? split(parts[3]) : std::vector<std::string>{};
  // Layouts "us,de" with variants ",neo" give "us" and "de(neo)".
  for (std::size_t i = 0; i < layouts.size(); ++i)
    if (i < variants.size() && !variants[i].empty()) layouts[i] += "(" + variants[i] + ")";
  return layouts;
}

}  // namespace

std::optional<input_source::Source> XkbInputSources::current() {
  Display* dpy = x_display();
  if (!dpy) return std::nullopt;
  XkbStateRec state;
  if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return std::nullopt;
  return input_source::Source(state.locked_group);
}

std::optional<bool> XkbInputSources::is_ascii_capable(input_source::Source s) {
  Display* dpy = x_display();
  if (!dpy) return std::nullopt;
  Keyboard kb = keyboard(dpy);
  // A source is a group index, valid from 0 to the group count minus one.
  if (!kb || s < 0 || s >= group_count(kb.get())) return std::nullopt;
  return group_types_latin_a(kb.get(), s);
}

std::optional<input_source::Source> XkbInputSources::current_ascii_capable() {
  Display* dpy = x_display();
  if (!dpy) return std::nullopt;
  Keyboard kb = keyboard(dpy);
  if (!kb) return std::nullopt;
  // Returns the lowest-numbered group that types "a". A group whose check fails counts as not
  // capable.
  for (int g = 0; g < group_count(kb.get()); ++g)
    if (is_ascii_capable(g).value_or(false)) return g;
  return std::nullopt;
}

std::optional<std::string> XkbInputSources::id(input_source::Source s) {
  Display* dpy = x_display();
  if (!dpy || s < 0) return std::nullopt;
  std::vector<std::string> layouts = layout_names(dpy);
  // An empty layout name falls through to the group's atom name.
  if (std::size_t(s) < layouts.size() && !layouts[s].empty()) return layouts[s];
  // No rules names: the group's descriptive name, e.g. "English (US)".
  Keyboard kb = keyboard(dpy);
  // The groups array holds XkbNumKbdGroups entries, so `s` is bounded before it is used as an
  // index.
  if (!kb || s >= XkbNumKbdGroups || !kb->names || kb->names->groups[s] == None) return std::nullopt;
  char* name = XGetAtomName(dpy, kb->names->groups[s]);
  if (!name) return std::nullopt;
  std::string out = name;
  XFree(name);
  return out;
}

bool XkbInputSources::select(input_source::Source s) {
  Display* dpy = x_display();
  if (!dpy || s < 0 || s >= XkbNumKbdGroups) return false;
  if (!XkbLockGroup(dpy, XkbUseCoreKbd, unsigned(s))) return false;
  // Waits until the server has handled the lock before reporting success.
  XSync(dpy, False);
  return true;
}

}  // namespace platform
