/*
 * Builds the close question as a GTK message dialog and returns it without running it, so showing
 * it and reading the response stay with the caller.
 */
#include "shell/frame/closedialog.h"

namespace shell {

GtkWidget* close_dialog_new(GtkWindow* owner, const std::string& question, const char* title) {
    // The question goes in through "%s", so a percent sign in it is shown as text and not read as
    // a format.
    GtkWidget* dialog = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                               question.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL, "确定", GTK_RESPONSE_OK, nullptr);
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return dialog;
}

}  // namespace shell
