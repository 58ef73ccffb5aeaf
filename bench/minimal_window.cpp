// The yardstick for start-up and for memory: the least a GTK window with a WebKitGTK view needs to show a
// page, loading the given index.html from file:// at the shell's window size, with the web settings of the
// shell that decide what the window process holds (the cache model, and painting on the processor, with no
// OpenGL in the window process, where there is no graphics processor to render with).
//   minimal_window <path of index.html>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "platform/softwaregl.h"
#include "platform/sysinfo.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: minimal_window <index.html>\n", stderr);
        return 2;
    }
    const bool software_gl = !platform::gpu_render_node_present();
    if (software_gl) platform::keep_software_gl_out_of_the_window();
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
    webkit_web_context_set_cache_model(webkit_web_context_get_default(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSettings* settings = webkit_settings_new();
    if (software_gl)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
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
