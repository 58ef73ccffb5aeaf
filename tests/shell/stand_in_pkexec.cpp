// pkexec as the system's does it, for tests of an ordinary user asking for administrator rights: a
// set-uid root program (the test installs it so) that runs the program it is given as root for the user
// who called it. Like the real one it asks no question (the test's answer is yes), keeps only the three
// standard descriptors, clears the environment down to a few variables (no display: the action it
// stands in for does not keep one) and tells the program whom it runs for in PKEXEC_UID.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "pkexec must be setuid root\n");
        return 127;
    }
    if (argc < 2 || argv[1][0] != '/') {
        std::fprintf(stderr, "pkexec: an absolute program path is needed\n");
        return 127;
    }
    const uid_t caller = ::getuid();
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root",
                                     "LOGNAME=root", "SHELL=/bin/bash", "PKEXEC_UID=" + std::to_string(caller)};
    for (const char* kept : {"LANG", "LANGUAGE", "LC_ALL", "TERM"})
        if (const char* v = std::getenv(kept)) env.push_back(std::string(kept) + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::closefrom(3);
    if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(0) != 0) {
        std::fprintf(stderr, "pkexec: cannot become root\n");
        return 127;
    }
    ::execve(argv[1], argv + 1, envp.data());
    std::fprintf(stderr, "pkexec: cannot run %s\n", argv[1]);
    return 127;
}
