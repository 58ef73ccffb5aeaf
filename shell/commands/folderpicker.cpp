/*
 * Shows the folder chooser on the main loop while the calling thread waits. pick_folder_blocking
 * posts the creation of the dialog and blocks on a future; on_response, or the branch for a
 * missing display, fills the promise and frees Pending. Calling it on the main loop would hang, as
 * the loop would wait for work only it can do.
 */
#include "shell/commands/folderpicker.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "base/utf8.h"
#include "shell/base/events.h"
#include "shell/frame/folders.h"

namespace shell {
namespace {

struct Pending {
    std::promise<PickedFolder> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    // Cancelling or closing the dialog is no error: the result then holds no path.
    PickedFolder out = std::optional<std::string>();
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (name != nullptr) {
            out = std::optional<std::string>(lumivor::utf8_lossy(name));
            g_free(name);
        } else {
            out = lumivor::fail("没拿到文件夹路径");
        }
    }
    // Drops the reference the dialog was created with, which GTK leaves to its creator.
    g_object_unref(dialog);
    pending->answer.set_value(std::move(out));
}

// The shell's own window, when there is one, owns the chooser.
GtkWindow* owner_window() {
    GList* tops = gtk_window_list_toplevels();
    GtkWindow* owner = nullptr;
    for (GList* l = tops; l != nullptr && owner == nullptr; l = l->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) owner = GTK_WINDOW(l->data);
    }
    // Frees only the list; the windows in it belong to GTK.
    g_list_free(tops);
    return owner;
}

}  // namespace

PickedFolder pick_folder_blocking() {
    // Her home is where she starts looking, whatever folder the program was started in.
    const std::string home = user_home().value_or(std::filesystem::path()).string();
    auto* pending = new Pending;
    // Taken before the closure is posted, since pending may be deleted as soon as the main loop
    // has run it.
    std::future<PickedFolder> answer = pending->answer.get_future();
    on_main_loop([pending, home] {
        if (gdk_display_get_default() == nullptr) {
            pending->answer.set_value(lumivor::fail("打不开文件浏览器（没有图形界面）"));
            delete pending;
            return;
        }
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            "选择保存找回文件的位置", owner_window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择", "取消");
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
        if (!home.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), home.c_str());
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return answer.get();
}

}  // namespace shell
