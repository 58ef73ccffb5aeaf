#pragma once
// The close question as the window shows it: a modal warning over the main window with the buttons
// "取消" and "确定". The labels are ours, not GTK's stock ones, which follow the locale and would read
// "Cancel" and "OK" in an otherwise Chinese window.
#include <gtk/gtk.h>

#include <string>

namespace shell {

// A new dialog (destroy it after running it); "确定" answers GTK_RESPONSE_OK and is the default.
GtkWidget* close_dialog_new(GtkWindow* owner, const std::string& question, const char* title);

}  // namespace shell
