// The yardstick for start-up: the least a GTK window with a WebKitGTK view needs to show a page, loading
// the given index.html from file:// at the shell's window size.
//   minimal_window <path of index.html>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: minimal_window <index.html>\n", stderr);
        return 2;
    }
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GFile* page = g_file_new_for_path(argv[1]);
    char* uri = g_file_get_uri(page);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    g_object_unref(page);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
