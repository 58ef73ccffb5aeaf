#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "platform/pty.h"
#include "tests/support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

platform::ChildProcess start(const std::vector<std::string>& argv, bool terminal = true) {
    platform::SpawnRequest req;
    req.argv = argv;
    req.terminal = terminal;
    req.env = {"TERM=vt100", "LINES=60", "COLUMNS=120"};
    platform::ChildProcess p;
    const int rc = platform::spawn(req, p);
    EXPECT_EQ(rc, 0) << argv[0];
    return p;
}

std::string read_all_pty(int fd) {
    std::string out;
    char buf[4096];
    while (size_t n = platform::pty_read(fd, buf, sizeof buf)) out.append(buf, n);
    return out;
}

std::string read_all_pipe(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Alive means listed and not a zombie.
bool alive(pid_t pid) {
    const std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void make_proc_entry(const fs::path& root, int pid, const std::string& comm, char state, int ppid,
                     const std::string& cmdline, int sid = 1) {
    fs::create_directories(root / std::to_string(pid));
    testsupport::write_file(root / std::to_string(pid) / "comm", comm + "\n");
    testsupport::write_file(root / std::to_string(pid) / "stat",
                            std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid) + " " +
                                std::to_string(sid) + " " + std::to_string(sid) + " 0");
    testsupport::write_file(root / std::to_string(pid) / "cmdline", cmdline);
}

}  // namespace

TEST(Spawn, TerminalChildGetsItsOwnSessionTerminalAndSize) {
    SKIP_UNLESS(testsupport::why_no_tool("stty"));
    platform::ChildProcess p = start(
        {"/bin/sh", "-c",
         "stty size; test -t 0 && echo stdin-is-tty; echo \"$TERM $LINES $COLUMNS\"; "
         "set -- $(cat /proc/$$/stat); echo \"pid=$1 sid=$6 tty=$7\"; echo on-stderr >&2"});
    platform::Fd out = p.take_output(), err = p.take_error();
    ASSERT_TRUE(out.valid());
    ASSERT_TRUE(err.valid());
    EXPECT_FALSE(p.take_output().valid());  // taken once
    const std::string text = read_all_pty(out.get());  // ends with EIO once the child is gone
    EXPECT_NE(text.find("60 120\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("stdin-is-tty"), std::string::npos) << text;
    EXPECT_NE(text.find("vt100 60 120"), std::string::npos) << text;
    const std::string sid = "pid=" + std::to_string(p.pid()) + " sid=" + std::to_string(p.pid()) + " tty=";
    ASSERT_NE(text.find(sid), std::string::npos) << text;
    EXPECT_EQ(text.find(sid + "0\r"), std::string::npos) << "no controlling terminal: " << text;
    EXPECT_EQ(text.find("on-stderr"), std::string::npos);
    EXPECT_EQ(read_all_pipe(err.get()), "on-stderr\n");
    platform::ExitStatus st;
    ASSERT_TRUE(p.wait(st));
    EXPECT_EQ(st.code, 0);
}

TEST(Spawn, ExitCodesAndFailures) {
    platform::ChildProcess p = start({"/bin/sh", "-c", "exit 7"}, false);
    platform::ExitStatus st;
    ASSERT_TRUE(p.wait(st));
    EXPECT_EQ(st.code, 7);
    EXPECT_EQ(st.signal, 0);
    int err = 0;
    EXPECT_EQ(p.try_wait(st, err), 1);  // stays answered after the reap
    EXPECT_EQ(st.code, 7);

    platform::SpawnRequest req;
    req.argv = {"/nonexistent/photorec"};
    platform::ChildProcess none;
    EXPECT_EQ(platform::spawn(req, none), ENOENT);
    req.argv = {"/bin/true"};
    platform::Fd not_a_folder(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    req.workdir = not_a_folder.get();
    EXPECT_NE(platform::spawn(req, none), 0);
    req.workdir = -1;
    req.argv.clear();
    EXPECT_EQ(platform::spawn(req, none), EINVAL);
}

// A child started for a user takes her ids itself before its program runs: no thread of the starting
// process ever carries them, however many children start, and a child that cannot take them on never
// runs its program.
TEST(Spawn, OnlyTheChildBecomesTheUser) {
    SKIP_UNLESS(testsupport::why_no_root());
    constexpr unsigned her = testsupport::kUser;
    std::atomic<bool> done{false};
    std::atomic<unsigned> wearing{0}, looks{0};
    std::thread watcher([&] {
        while (!done) {
            for (const auto& task : fs::directory_iterator("/proc/self/task")) {
                const std::string status = testsupport::read_file(task.path() / "status");
                const size_t at = status.find("\nUid:");
                unsigned real = 0, effective = 0, saved = 0;
                if (at != std::string::npos &&
                    std::sscanf(status.c_str() + at + 5, "%u %u %u", &real, &effective, &saved) == 3 &&
                    (real == her || effective == her || saved == her))
                    ++wearing;
            }
            ++looks;
        }
    });
    platform::SpawnRequest req;
    req.argv = {"/bin/sh", "-c", "grep -E '^(Uid|Gid|Groups|NoNewPrivs|CapPrm|CapEff|CapBnd):' /proc/self/status"};
    req.as_user = platform::FileOwner{her, her};
    std::string first;
    for (int i = 0; i < 100; ++i) {
        const auto r = platform::run_helper(req, 4096, 10000);
        ASSERT_TRUE(r.exited && r.exit_code == 0) << i;
        if (i == 0) first = r.out;
    }
    done = true;
    watcher.join();
    EXPECT_GT(looks, 10u);
    EXPECT_EQ(wearing, 0u) << "a thread of this process wore her user id";
    for (const std::string line : {"Uid:\t65534\t65534\t65534\t65534\n", "Gid:\t65534\t65534\t65534\t65534\n",
                                   "NoNewPrivs:\t1\n", "CapPrm:\t0000000000000000\n", "CapEff:\t0000000000000000\n",
                                   "CapBnd:\t0000000000000000\n"})
        EXPECT_NE(first.find(line), std::string::npos) << line << first;

    // Without root's rights the ids cannot be changed: the program never runs.
    testsupport::TempDir t;
    fs::permissions(t.path(), fs::perms::all);
    const fs::path ran = t / "ran";
    EXPECT_TRUE(testsupport::as_user(her, her, [&] {
        platform::SpawnRequest other;
        other.argv = {"/bin/sh", "-c", "touch " + testsupport::q(ran)};
        other.as_user = platform::FileOwner{1, 1};
        platform::ChildProcess child;
        EXPECT_EQ(platform::spawn(other, child), EPERM);
    }));
    EXPECT_FALSE(fs::exists(ran));
}

TEST(Spawn, ConsoleBreakReachesChildEvenWhenTheEngineIgnoresIt) {
    // Ignored signals survive exec; the child must still get the default action for SIGINT.
    struct sigaction old {}, ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &old);
    platform::ChildProcess p = start({"/bin/sleep", "30"});
    sigaction(SIGINT, &old, nullptr);
    platform::ExitStatus st;
    int err = 0;
    EXPECT_EQ(p.try_wait(st, err), 0);
    ASSERT_TRUE(p.interrupt_group());
    ASSERT_TRUE(p.wait(st));
    EXPECT_EQ(st.signal, SIGINT);
    EXPECT_EQ(st.code, 130);
    EXPECT_FALSE(p.interrupt_group());  // never signals a number that may have been reused
}

TEST(Spawn, TerminateEndsTheWholeTreeAndReportsExitCodeOne) {
    platform::ChildProcess p = start({"/bin/sh", "-c", "sleep 60 & sleep 60 & echo ready; wait"});
    platform::Fd out = p.take_output();
    char buf[64];
    std::string seen;
    while (seen.find("ready") == std::string::npos) {
        const size_t n = platform::pty_read(out.get(), buf, sizeof buf);
        ASSERT_GT(n, 0u);
        seen.append(buf, n);
    }
    const auto tree = platform::process_tree(p.pid());
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_EQ(tree.front(), p.pid());
    EXPECT_EQ(platform::count_session_members(p.pid()), 3u);
    p.terminate();
    platform::ExitStatus st;
    ASSERT_TRUE(p.wait(st));
    EXPECT_EQ(st.code, 1);
    EXPECT_EQ(st.signal, SIGKILL);
    for (int i = 0; i < 50 && (alive(tree[1]) || alive(tree[2])); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(tree[1]));
    EXPECT_FALSE(alive(tree[2]));
    EXPECT_EQ(platform::count_session_members(p.pid()), 0u);
    EXPECT_EQ(platform::pty_read(out.get(), buf, sizeof buf), 0u);  // the terminal has ended
}

TEST(Spawn, SeesAChildWaitingForAKey) {
    platform::ChildProcess reader = start({"/bin/sh", "-c", "read answer"});
    platform::ChildProcess sleeper = start({"/bin/sleep", "30"});
    bool waiting = false;
    for (int i = 0; i < 100 && !waiting; ++i) {
        std::this_thread::sleep_for(20ms);
        waiting = reader.waiting_for_terminal_input();
    }
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(sleeper.waiting_for_terminal_input());
    reader.terminate();
    sleeper.terminate();
    platform::ExitStatus st;
    EXPECT_TRUE(reader.wait(st));
    EXPECT_TRUE(sleeper.wait(st));
    EXPECT_FALSE(reader.waiting_for_terminal_input());
}

TEST(ProcTable, TreeAndNameCountFromAProcFolder) {
    testsupport::TempDir dir;
    const fs::path proc = dir.path();
    make_proc_entry(proc, 1, "init", 'S', 0, std::string("/sbin/init\0", 11));
    make_proc_entry(proc, 10, "photorec", 'S', 1, std::string("photorec\0/log\0", 14), 10);
    make_proc_entry(proc, 11, "PHOTOREC", 'R', 10, std::string("x\0", 2), 10);
    make_proc_entry(proc, 12, "sh", 'S', 10, std::string("/bin/sh\0", 8), 10);
    make_proc_entry(proc, 13, "photorec", 'Z', 12, "", 10);
    make_proc_entry(proc, 14, "a) b (c", 'S', 12, std::string("/usr/bin/PhotoRec\0/d\0", 21), 10);
    make_proc_entry(proc, 20, "photorec-helper", 'S', 1, std::string("photorec-helper\0", 16));
    make_proc_entry(proc, 21, "bash", 'S', 1, std::string("/opt/photorec/bin/bash\0", 23));
    // A grandchild whose number came round again after the counter wrapped: lower than its parents'.
    make_proc_entry(proc, 5, "sleep", 'S', 14, std::string("sleep\0", 6), 5);
    fs::create_directories(proc / "self");

    auto tree = platform::process_tree(10, proc.string());
    // A tree is ended in the reverse of this order: every process before its parent, so none of them is
    // handed to init alive on the way.
    const std::map<pid_t, pid_t> parent = {{11, 10}, {12, 10}, {13, 12}, {14, 12}, {5, 14}};
    for (const auto& [child, up] : parent) {
        const auto at = [&](pid_t p) { return std::find(tree.begin(), tree.end(), p) - tree.begin(); };
        EXPECT_LT(at(up), at(child)) << child << " listed before its parent " << up;
    }
    EXPECT_EQ(tree.front(), 10);
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(tree, (std::vector<pid_t>{5, 10, 11, 12, 13, 14}));
    EXPECT_TRUE(platform::process_tree(1, proc.string()).empty());
    EXPECT_TRUE(platform::process_tree(0, proc.string()).empty());
    EXPECT_TRUE(platform::process_tree(-5, proc.string()).empty());

    // 10 by comm, 11 by comm in capitals, 14 by argv[0]; not the zombie, nor names that only contain it.
    const std::vector<pid_t> all{1, 5, 10, 11, 12, 13, 14, 20, 21};
    EXPECT_EQ(platform::count_processes_named("photorec", all, proc.string()), 3u);
    EXPECT_EQ(platform::count_processes_named("PhotoRec", all, proc.string()), 3u);
    EXPECT_EQ(platform::count_processes_named("photorec-helper", all, proc.string()), 1u);
    EXPECT_EQ(platform::count_processes_named("", all, proc.string()), 0u);
    EXPECT_EQ(platform::count_processes_named("photorec", all, (proc / "missing").string()), 0u);
    EXPECT_EQ(platform::count_processes_named("photorec", {10, 99}, proc.string()), 1u);  // 99 has gone

    EXPECT_EQ(platform::count_session_members(10, proc.string()), 4u);  // the zombie does not count
    EXPECT_EQ(platform::count_session_members(1, proc.string()), 0u);

    // What is left of the program the engine (40) started as 10: its session, one of it handed to init
    // (15) with the session it made for itself (16), and what still runs below the engine, as a
    // program inside a confinement that has a session of its own (42). Not the engine, nor another
    // PhotoRec on the machine (30).
    make_proc_entry(proc, 15, "photorec", 'S', 1, "", 10);
    make_proc_entry(proc, 16, "photorec", 'S', 15, "", 16);
    make_proc_entry(proc, 30, "photorec", 'S', 1, "", 30);
    make_proc_entry(proc, 40, "salvor", 'S', 1, "", 40);
    make_proc_entry(proc, 41, "bwrap", 'S', 40, "", 41);
    make_proc_entry(proc, 42, "photorec", 'S', 41, "", 42);
    auto left = platform::started_processes(10, 40, proc.string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<pid_t>{5, 10, 11, 12, 13, 14, 15, 16, 41, 42}));
    EXPECT_EQ(platform::count_processes_named("photorec", left, proc.string()), 6u);
    // Once the started one is gone for good nothing is in its session; what is below the engine still is.
    auto below = platform::started_processes(0, 40, proc.string());
    std::sort(below.begin(), below.end());
    EXPECT_EQ(below, (std::vector<pid_t>{41, 42}));
}

// The start time is field 22 of the kernel's line, counted past a name that may itself hold blanks and
// ")"; field 23 (the memory size) changes while a process runs and names no start at all.
TEST(ProcTable, StartTimeIsFieldTwentyTwo) {
    testsupport::TempDir dir;
    const fs::path proc = dir.path();
    auto stat_line = [](int pid, const std::string& comm, char state) {
        std::string line = std::to_string(pid) + " (" + comm + ") " + state;
        for (int field = 4; field <= 52; ++field) line += " " + std::to_string(field == 22 ? 7654321 : field * 100);
        return line + "\n";
    };
    for (const auto& [pid, comm, state] : std::vector<std::tuple<int, std::string, char>>{
             {7, "salvor", 'S'}, {8, "a) b (22 23", 'R'}, {9, "gone", 'Z'}}) {
        fs::create_directories(proc / std::to_string(pid));
        testsupport::write_file(proc / std::to_string(pid) / "stat", stat_line(pid, comm, state));
    }
    EXPECT_EQ(platform::process_started_at(7, proc.string()), 7654321u);
    EXPECT_EQ(platform::process_started_at(8, proc.string()), 7654321u);
    EXPECT_EQ(platform::process_started_at(9, proc.string()), std::nullopt);   // ended, not yet collected
    EXPECT_EQ(platform::process_started_at(10, proc.string()), std::nullopt);  // no such process
}

// ---- run_helper ------------------------------------------------------------------------------------

TEST(RunHelper, TimeLimitOutputBoundAndStartFailures) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto slow = platform::run_helper({"/bin/sleep", "30"}, 1024, 300);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(slow.timed_out);
    EXPECT_FALSE(slow.exited);
    EXPECT_EQ(slow.signal, SIGKILL);

    const auto chatty = platform::run_helper({"/usr/bin/yes"}, 100000, 5000);
    EXPECT_TRUE(chatty.overflow);
    EXPECT_FALSE(chatty.timed_out);
    EXPECT_LE(chatty.out.size(), 100000u);

    const auto echo = platform::run_helper({"/bin/echo", "a b"}, 1024, 5000);
    EXPECT_TRUE(echo.exited);
    EXPECT_EQ(echo.exit_code, 0);
    EXPECT_EQ(echo.out, "a b\n");
    const auto failing = platform::run_helper({"/bin/sh", "-c", "echo partial; exit 3"}, 1024, 5000);
    EXPECT_TRUE(failing.exited);
    EXPECT_EQ(failing.exit_code, 3);
    EXPECT_EQ(failing.out, "partial\n");

    // Output closed but the helper lingers: the deadline still holds.
    const auto lingering = platform::run_helper({"/bin/sh", "-c", "exec >&-; sleep 30"}, 1024, 300);
    EXPECT_TRUE(lingering.timed_out);

    EXPECT_EQ(platform::run_helper({"/nonexistent/helper"}, 1024, 5000).spawn_error, ENOENT);
    EXPECT_EQ(platform::run_helper(std::vector<std::string>{}, 1024, 5000).spawn_error, EINVAL);
}

TEST(RunHelper, OwnEnvironmentOnlyLeavesTheCallersOut) {
    // A program run for another user from an elevated process must not see that process's variables.
    ASSERT_EQ(setenv("LUMIVOR_TEST_SECRET", "root's", 1), 0);
    platform::SpawnRequest req;
    req.argv = {"/usr/bin/env"};
    req.env = {"A=1", "B=two words"};
    req.own_env_only = true;
    const auto only = platform::run_helper(req, 4096, 5000);
    EXPECT_EQ(only.out, "A=1\nB=two words\n");

    req.own_env_only = false;
    const auto inherited = platform::run_helper(req, 1 << 20, 5000);
    EXPECT_NE(inherited.out.find("LUMIVOR_TEST_SECRET=root's\n"), std::string::npos);
    EXPECT_NE(inherited.out.find("B=two words\n"), std::string::npos);
    unsetenv("LUMIVOR_TEST_SECRET");
}

TEST(RunHelper, InheritedDescriptorsComeInOrderAndTheHeldOneLast) {
    // Opened in another order than the child gets them: with nothing else open here, each sits where
    // another is to go.
    testsupport::TempDir t;
    std::vector<platform::Fd> files;
    for (const char* name : {"first", "second", "held"}) {
        testsupport::write_file(t / name, name);
        files.emplace_back(::open((t / name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(files.back().valid());
    }
    platform::SpawnRequest req;
    req.argv = {"/bin/sh", "-c", "for n in 3 4 5 6; do cat /proc/$$/fd/$n 2>/dev/null || printf -; echo; done"};
    req.inherit_fds = {files[1].get(), files[0].get()};
    req.hold_fd = files[2].get();
    EXPECT_EQ(platform::run_helper(req, 4096, 5000).out, "second\nfirst\nheld\n-\n");
    // With nothing inherited the held one is still the fifth: the fourth reads nothing.
    req.inherit_fds.clear();
    EXPECT_EQ(platform::run_helper(req, 4096, 5000).out, "\nheld\n-\n-\n");
}

TEST(RunHelper, StartsLikeEveryOtherChild) {
    // Standard input is /dev/null (cat ends at once), standard error goes nowhere (a flood of it must
    // not stall the helper on a pipe nobody drains), and no descriptor of the engine leaks in.
    platform::Fd leak(open("/dev/null", O_RDONLY));  // deliberately without O_CLOEXEC
    ASSERT_TRUE(leak.valid());
    const auto quiet = platform::run_helper(
        {"/bin/sh", "-c", "cat; head -c 1000000 /dev/zero >&2; set -- $(cat /proc/$$/stat); echo $1 $5; ls /proc/$$/fd"},
        4096, 10000);
    ASSERT_TRUE(quiet.exited) << quiet.timed_out;
    EXPECT_EQ(quiet.exit_code, 0);
    const size_t nl = quiet.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << quiet.out;
    const std::string ids = quiet.out.substr(0, nl);
    const size_t blank = ids.find(' ');
    ASSERT_NE(blank, std::string::npos) << ids;
    EXPECT_EQ(ids.substr(0, blank), ids.substr(blank + 1)) << "the helper leads its own process group";
    EXPECT_NE(ids.substr(0, blank), std::to_string(getpgrp()));
    EXPECT_EQ(quiet.out.substr(nl + 1), "0\n1\n2\n") << "descriptors of the engine reached the helper";
}

TEST(RunHelper, TimeoutEndsEverythingTheHelperStarted) {
    const auto r = platform::run_helper({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}, 1024, 500);
    EXPECT_TRUE(r.timed_out);
    ASSERT_FALSE(r.out.empty());
    const pid_t sleeper = static_cast<pid_t>(std::stol(r.out));
    for (int i = 0; i < 50 && alive(sleeper); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(sleeper));
}
