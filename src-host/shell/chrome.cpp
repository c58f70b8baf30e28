// What the desktop shows of the program around the page: the menu bar's
// widgets, the About box and the program's icon. GTK supplies none of their
// words in the interface's language, so every text comes from the program.
#include <fmt/format.h>

#include "shell/internal.h"

namespace shell {

namespace {

struct MenuLink {
  std::function<void(const MenuItem&)> activate;
  const MenuItem* item;
};

void add_accelerator(GtkWidget* mi, const MenuItem& item, GtkAccelGroup* accel) {
  if (item.accelerator.empty()) return;
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(item.accelerator.c_str(), &key, &mods);
  if (!key) return;
  if (!item.shownOnly) {
    gtk_widget_add_accelerator(mi, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    return;
  }
  if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(mi)); GTK_IS_ACCEL_LABEL(label))
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
}

}  // namespace

GtkWidget* menu_bar_widget(const Menu& menu, GtkAccelGroup* accel,
                           std::function<void(const MenuItem&)> activate) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Submenu& sub : menu) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(sub.label.c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), accel);
    for (const MenuItem& item : sub.items) {
      if (item.kind == MenuItem::Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* mi = gtk_menu_item_new_with_mnemonic(item.label.c_str());
      add_accelerator(mi, item, accel);
      g_signal_connect_data(
          mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
            auto* link = static_cast<MenuLink*>(d);
            link->activate(*link->item);
          }),
          new MenuLink{activate, &item},
          [](gpointer d, GClosure*) { delete static_cast<MenuLink*>(d); }, GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(items), mi);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

GdkPixbuf* app_icon(int size) {
  // Decoded once: the page's own icon asset, the same picture the page shows.
  static GdkPixbuf* const full = []() -> GdkPixbuf* {
    Served s = serve_asset(APP_ICON_PATH);
    if (s.status != 200) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(s.body.data()),
                                      s.body.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* picture = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (picture) g_object_ref(picture);
    g_object_unref(loader);
    return picture;
  }();
  if (!full) return nullptr;
  return gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR);
}

void use_app_icon() {
  GList* icons = nullptr;
  for (int size : {16, 24, 32, 48, 64, 128, 256})
    if (GdkPixbuf* p = app_icon(size)) icons = g_list_append(icons, p);
  if (!icons) return;
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

namespace {

gboolean on_widget_map(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* object = G_OBJECT(g_value_get_object(&params[0]));
  if (GTK_IS_WINDOW(object) &&
      gtk_window_get_type_hint(GTK_WINDOW(object)) == GDK_WINDOW_TYPE_HINT_TOOLTIP) {
    // An empty input shape: the pointer and its clicks reach whatever lies under the tooltip.
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(GTK_WIDGET(object), nothing);
    cairo_region_destroy(nothing);
  }
  return TRUE;  // stay installed
}

}  // namespace

void let_clicks_through_tooltips() {
  // The toolkit's tooltip windows are its own, made when first needed; every
  // one is caught as it maps.
  const guint map = g_signal_lookup("map", GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(map, 0, on_widget_map, nullptr, nullptr);
}

GtkWidget* about_dialog(GtkWindow* parent, const PackageInfo& package, const std::string& comments) {
  GtkWidget* about = gtk_about_dialog_new();
  GtkAboutDialog* a = GTK_ABOUT_DIALOG(about);
  gtk_about_dialog_set_program_name(a, package.productName.c_str());
  gtk_about_dialog_set_version(a, package.version.c_str());
  gtk_about_dialog_set_comments(a, comments.c_str());
  if (GdkPixbuf* logo = app_icon(128)) {
    gtk_about_dialog_set_logo(a, logo);
    g_object_unref(logo);
  }
  // Set after the program name, which writes GTK's own title.
  gtk_window_set_title(GTK_WINDOW(about), fmt::format("关于 {}", package.productName).c_str());
  if (GtkWidget* close = gtk_dialog_get_widget_for_response(GTK_DIALOG(about), GTK_RESPONSE_DELETE_EVENT))
    gtk_button_set_label(GTK_BUTTON(close), "关闭");
  gtk_window_set_transient_for(GTK_WINDOW(about), parent);
  gtk_window_set_modal(GTK_WINDOW(about), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(about), TRUE);
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_hide), nullptr);
  g_signal_connect(about, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  return about;
}

}  // namespace shell
