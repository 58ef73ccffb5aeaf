// The close question's dialog on a private X display, under the C locale, where GTK's own button
// labels would be English.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "shell/frame/closedialog.h"
#include "tests/support.h"

namespace {

// Xvfb on a display number it picks itself; ended with the object.
class PrivateDisplay {
public:
    // The child becomes Xvfb, which writes the display number it chose and a newline into the
    // pipe; the constructor waits for that line, so the server is ready for clients when it
    // returns.
    PrivateDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            // The write end stays open across exec because pipe() does not set close-on-exec.
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // If Xvfb cannot be run, the child exits and the read meets end of file, since the parent
        // has closed its own write end; number_ then stays empty.
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number_ += c;
        ::close(fds[0]);
    }
    ~PrivateDisplay() {
        // pid_ is -1 when the pipe or fork failed, and kill with -1 would signal every process the
        // user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string name() const { return number_.empty() ? "" : ":" + number_; }

private:
    pid_t pid_ = -1;
    std::string number_;
};

std::string label_of(GtkWidget* dialog, int response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    return button ? gtk_button_get_label(GTK_BUTTON(button)) : "(no button)";
}

}  // namespace

TEST(CloseDialog, ButtonsAreChineseUnderAnyLocale) {
    SKIP_UNLESS(testsupport::why_no_tool("Xvfb"));
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("LC_ALL", "C", 1);
    ::setenv("LANGUAGE", "en", 1);
    // GTK reads the display and locale from the environment here, so the variables must be set
    // first.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    GtkWidget* dialog = shell::close_dialog_new(nullptr, "正在扫描，确定退出？", "Lumivor·恢复");
    EXPECT_EQ(label_of(dialog, GTK_RESPONSE_OK), "确定");
    EXPECT_EQ(label_of(dialog, GTK_RESPONSE_CANCEL), "取消");
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Lumivor·恢复");
    gtk_widget_destroy(dialog);
}
