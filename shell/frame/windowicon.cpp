/*
 * Gives windows their icon by name from the desktop theme or, failing that, as a list of pixbufs
 * decoded in memory from the built-in PNGs.
 */
#include "shell/frame/windowicon.h"

#include <gtk/gtk.h>

namespace shell {

void set_window_icons(GtkWindow* shown, const FrontendAssets& built_in) {
    // The installed theme knows the icon at every size and follows the desktop's scaling.
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kIconName)) {
        gtk_window_set_default_icon_name(kIconName);
        gtk_window_set_icon_name(shown, kIconName);
        return;
    }
    GList* icons = nullptr;
    for (const AssetEntry& entry : built_in.entries) {
        auto png = unpack(built_in, entry.key);
        if (!png) continue;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        // No loader means PNG decoding is unavailable, so later entries would fail too; one
        // undecodable picture costs only its own size.
        if (loader == nullptr) break;
        const bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                                                    nullptr) &&
                            gdk_pixbuf_loader_close(loader, nullptr);
        // The loader owns the pixbuf it returns, so the list takes its own reference before the
        // loader goes.
        if (GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
            icons = g_list_append(icons, g_object_ref(pixbuf));
        g_object_unref(loader);
    }
    if (icons != nullptr) {
        gtk_window_set_default_icon_list(icons);
        gtk_window_set_icon_list(shown, icons);
    }
    // GTK keeps its own references; a null list is fine here.
    g_list_free_full(icons, g_object_unref);
}

}  // namespace shell
