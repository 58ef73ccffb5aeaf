/*
 * Runs programs for the tests and prepares the files, disks, mounts and user accounts they work
 * on. Much of it rests on run(), which waits for a program and gathers its output, and on sh(),
 * which throws when a command fails; Background leaves a program running instead. The why_
 * functions return the reason a test cannot run here, or an empty text. Classes that take
 * something from the system give it back in their destructors, so order counts: a mount has to go
 * before the loop device under it, which Disks ensures by undoing the newest first.
 */
#include "tests/support.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

// POSIX leaves this declaration to the program. run() and Background::start() copy it into what
// they start.
extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// The tests are root's own run (or the user's) in folders of their own, also when root got there through
// sudo; the shell refuses to start as root on behalf of someone else, so the programs the tests start
// must not be told that they are.
[[maybe_unused]] const bool kOwnRun = [] {
    ::unsetenv("SUDO_UID");
    ::unsetenv("PKEXEC_UID");
    // The stored value is not used: the work is the two calls above, which run during static
    // initialisation and so before any test starts a program.
    return true;
}();

}  // namespace

// Runs body in a forked child, since a process that gives up root with setuid cannot take it back.
// Failures noted in the child do not reach this process's googletest; only the returned bool
// carries them, so callers must check it. It is false too when the child could not change its user
// or was killed.
bool as_user(unsigned uid, unsigned gid, const std::function<void()>& body) {
    // Text still waiting in stdio's buffers would be copied by the fork and printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // The user goes last: once setuid has given up root, the groups can no longer be changed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            std::fprintf(stderr, "cannot become user %u: %s\n", uid, std::strerror(errno));
            ::_exit(2);
        }
        body();
        // _exit skips the exit handlers and static destructors, which belong to the parent, and
        // with them the flushing of stdio; hence the flush by hand.
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    // A signal may interrupt the wait while the child still runs, so EINTR means wait again.
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts a program found through PATH, waits for its end and returns what it wrote. A program that
// cannot be started throws; one that fails only shows it in exit_code.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipes' own descriptors out of the program, which gets only the
    // copies that dup2 puts at 1 and 2.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A program that reads its input sees the end at once instead of waiting for a terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& e : env) envs.push_back(e);
    // Pointers are taken only once the vector of strings is complete, because growing it would
    // move the strings and leave the pointers dangling.
    std::vector<char*> envp, args;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // While this process held a write end open, the loop below would never see the end of the
    // output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult r;
    // posix_spawnp returns the error number itself. There is no child to wait for then, only the
    // read ends to close.
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("spawn failed: " + argv[0]);
    }
    // Both pipes are emptied side by side. Reading one to its end first could hang: the program
    // would block on the other, full pipe and never close the first.
    std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&r.out, &r.err};
    int open_count = 2;
    char buf[65536];
    // Ends when both pipes are closed, not when the program exits, so a process it leaves behind
    // with the same output is waited for too.
    while (open_count > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            // poll ignores entries with a negative descriptor, so a finished pipe stays in the
            // array as -1. A hang-up is read as well, to fetch the last bytes and then the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program killed by a signal has no exit code and gives -1.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

RunResult salvor(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv{SALVOR_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env);
}

// Returns the output as it is, with its last newline. Errors of the command go into the
// exception's text.
std::string sh(const std::string& command) {
    RunResult r = run({"/bin/sh", "-c", command});
    if (r.exit_code != 0)
        throw std::runtime_error("command failed (" + std::to_string(r.exit_code) + "): " + command +
                                 "\n" + r.err);
    return r.out;
}

// Quotes a path for sh(), so that blanks and $ are taken literally. The path must not contain a
// single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// lstat gives the owner of a symbolic link itself, not of its target. A path that cannot be looked
// up gives -1.
uid_t owner_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Maps each path to its owner, group, mode and, for a regular file, its whole content. Times are
// not recorded, so touching a file is no change. Links are not followed.
std::map<std::string, std::string> tree_snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    auto note = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        std::ostringstream what;
        // std::oct comes after the ids, so only the mode is written in octal.
        what << "uid=" << st.st_uid << " gid=" << st.st_gid << " mode=" << std::oct << st.st_mode;
        if (S_ISREG(st.st_mode)) what << " content=" << read_file(p);
        out[p.string()] = what.str();
    };
    // The iterator yields what is inside dir, never dir itself.
    note(dir);
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        note(it->path());
    return out;
}

// Goes through both snapshots, so changed, missing and new paths are all reported, without
// stopping at the first. The keys are paths as given, so dir must be written the same way as for
// the first snapshot.
void expect_tree_as_before(const std::map<std::string, std::string>& before, const fs::path& dir) {
    const auto after = tree_snapshot(dir);
    for (const auto& [path, was] : before) {
        auto now = after.find(path);
        if (now == after.end()) ADD_FAILURE() << path << " is gone";
        else EXPECT_EQ(now->second, was) << path << " changed";
    }
    for (const auto& [path, now] : after)
        if (!before.count(path)) ADD_FAILURE() << path << " appeared: " << now;
}

TempDir::TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string. The folder it makes is
    // open to its owner only.
    std::string tmpl = (fs::temp_directory_path() / "lumivor-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error code keeps remove_all from throwing, which in a destructor would end the whole
    // test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The other constructor finishes first and sets the output paths that start() needs. A negative
// descriptor3 passes no extra descriptor on.
Background::Background(const std::vector<std::string>& args, const fs::path& dir, const std::string& name,
                       const std::vector<std::string>& env, int descriptor3)
    : Background(dir, name) {
    std::vector<std::string> argv{SALVOR_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    start(std::move(argv), env, descriptor3);
}

// The same for any program instead of SALVOR_BIN, with no additions to the environment and no
// descriptor 3.
std::unique_ptr<Background> Background::program(const std::vector<std::string>& argv, const fs::path& dir,
                                                const std::string& name) {
    std::unique_ptr<Background> started(new Background(dir, name));
    started->start(argv, {}, -1);
    return started;
}

Background::Background(const fs::path& dir, const std::string& name) : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {}

void Background::start(std::vector<std::string> argv, const std::vector<std::string>& env, int descriptor3) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    // The given entries come before the inherited ones: getenv takes the first match, so they win
    // over a variable of the same name.
    std::vector<std::string> env_text = env;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to files rather than pipes, so the program never blocks because nobody reads,
    // and out() can look at it at any time.
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (descriptor3 >= 0) posix_spawn_file_actions_adddup2(&fa, descriptor3, 3);
    pid_t pid = -1;
    // A failed start does not throw here: the reason goes to the .err file, where wait() picks it
    // up.
    const int spawned = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (spawned == 0)
        pid_ = pid;
    else
        write_file(err_, argv[0] + ": " + std::strerror(spawned) + "\n");
}

Background::~Background() {
    // pid_ is positive only while a child is still to be reaped. The check is vital, since kill
    // with -1 would signal every process the user may reach.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string Background::out() const { return read_file(out_); }

// Looks without blocking. A child can be reaped only once, so the status is kept for wait() and
// pid_ is set to -1, as the number may soon belong to another process.
bool Background::ended() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
}

// Also works after ended() has reaped the child: the kept status is used then.
RunResult Background::wait() {
    if (pid_ > 0) waitpid(pid_, &status_, 0);
    pid_ = -1;
    return RunResult{WIFEXITED(status_) ? WEXITSTATUS(status_) : -1, read_file(out_), read_file(err_)};
}

// A file that cannot be opened reads as empty, with no error. Reading to the end instead of asking
// for the size also suits /proc, whose files state a size of 0.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string random_bytes(size_t n, unsigned seed) {
    // The standard fixes this generator's sequence, so one seed gives the same bytes on every
    // machine.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// Builds a zeroed image with a partition table of one entry, which runs from sector first to the
// image's end. For 64 MiB and first 2048 that is 131072 - 2048 = 129024 sectors. The image must be
// longer than first sectors, or the subtraction wraps around.
std::string mbr_card_image(uint64_t bytes, uint64_t first) {
    std::string img(bytes, '\0');
    const uint64_t sectors = bytes / 512 - first;
    unsigned char* e = reinterpret_cast<unsigned char*>(img.data()) + 446;
    e[4] = 0x0c;
    // Start and length are stored lowest byte first: 2048, or 0x800, becomes 00 08 00 00.
    for (int i = 0; i < 4; ++i) e[8 + i] = static_cast<unsigned char>(first >> (8 * i));
    for (int i = 0; i < 4; ++i) e[12 + i] = static_cast<unsigned char>(sectors >> (8 * i));
    img[510] = '\x55';
    img[511] = '\xaa';
    return img;
}

// The system's own tool does the hashing, so the result does not depend on the project's SHA-256
// code. Its output starts with the 64 hex digits.
std::string sha256sum_of(const fs::path& p) {
    RunResult r = run({"sha256sum", p.string()});
    if (r.exit_code != 0 || r.out.size() < 64) throw std::runtime_error("sha256sum failed: " + r.err);
    return r.out.substr(0, 64);
}

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string why_no_root() {
    return geteuid() == 0 ? "" : "needs root (run as root to include this test)";
}

// Looks in fixed folders, not in PATH, so a tool in /usr/sbin is found even when PATH lacks that
// folder.
std::string why_no_tool(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/usr/local/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0) return "";
    return "needs the program " + name + " (install the packages in packages.txt)";
}

std::string why_no_tools(const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (auto r = why_no_tool(name); !r.empty()) return r;
    return "";
}

std::string why_no_loop() {
    if (auto r = why_no_root(); !r.empty()) return "loop devices: " + r;
    if (auto r = why_no_tool("losetup"); !r.empty()) return r;
    if (access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control: loop devices unavailable here";
    // Only asks for the name of a free device; nothing is attached yet.
    RunResult r = run({"losetup", "-f"});
    if (r.exit_code != 0) return "no free loop device: " + r.err;
    return "";
}

// The whole disk that holds the root file system: /dev/sda2 has the parent sda and gives /dev/sda.
// A device without a parent is returned itself. When the root does not come from /dev, as with an
// overlay, the result is empty.
std::string system_disk() {
    const std::string source = run({"findmnt", "-no", "SOURCE", "/"}).out;
    const std::string node = source.substr(0, source.find('\n'));
    if (!node.starts_with("/dev/")) return "";
    const std::string parent = run({"lsblk", "-ndo", "PKNAME", node}).out;
    const std::string name = parent.substr(0, parent.find('\n'));
    return name.empty() ? node : "/dev/" + name;
}

// Finds a size in MiB, from from_mib up to but not including to_mib, that no block device here
// has, so that a test disk can be told by its size. The range must not be empty.
uint64_t mib_no_disk_has(uint64_t from_mib, uint64_t to_mib) {
    std::set<uint64_t> taken;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        const std::string sectors = read_file(entry.path() / "size");
        // The kernel gives sizes in units of 512 bytes whatever the disk's own sector size: 131072
        // means 64 MiB.
        if (!sectors.empty() && std::isdigit(static_cast<unsigned char>(sectors[0])))
            taken.insert(std::stoull(sectors) * 512);
    }
    // Started at a place of this run's own, so that two runs at once seldom take the same size.
    const uint64_t span = to_mib - from_mib;
    for (uint64_t i = 0; i < span; ++i) {
        // Wraps around inside the range: from 100 to 110 with pid 1234 it starts at 104, goes on
        // to 109 and then tries 100 to 103.
        const uint64_t mib = from_mib + (static_cast<uint64_t>(getpid()) + i) % span;
        if (!taken.count(mib << 20)) return mib;
    }
    throw std::runtime_error("every size from " + std::to_string(from_mib) + " to " + std::to_string(to_mib) +
                             " MiB is taken by an attached disk");
}

LoopDevice::LoopDevice(const fs::path& image, const std::vector<std::string>& options) {
    // Finding a free device and attaching the image happen in one command, and --show prints the
    // device's name, the only way to learn which one it was.
    std::vector<std::string> argv{"losetup", "--find", "--show"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image.string());
    RunResult r = run(argv);
    if (r.exit_code != 0) throw std::runtime_error("losetup failed: " + r.err);
    device_ = r.out.substr(0, r.out.find('\n'));
}

LoopDevice::~LoopDevice() {
    if (!device_.empty()) run({"losetup", "-d", device_});
}

// Makes the loop device end after the given number of bytes although the image goes on.
void end_loop_device_at(const std::string& loop, uint64_t bytes) {
    // The ioctl needs root's rights, not the device open for writing: a read-only card is ended the same.
    const int fd = ::open(loop.c_str(), O_RDONLY | O_CLOEXEC);
    loop_info64 info{};
    // LOOP_SET_STATUS64 writes the whole record, so the present one is read first and only the
    // size limit changed; the offset and flags stay as they were.
    bool done = fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    info.lo_sizelimit = bytes;
    done = done && ioctl(fd, LOOP_SET_STATUS64, &info) == 0;
    // Saved at once, because close may overwrite errno before the message is made.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(done) << loop << ": " << std::strerror(err);
}

// Does not throw: the reason for a failure is kept in error_, which callers have to look at.
Mounted::Mounted(const std::string& source, const fs::path& at, const std::string& type, const std::string& options)
    : at_(at) {
    std::error_code ec;
    fs::create_directories(at, ec);
    std::vector<std::string> argv{"mount"};
    if (!type.empty()) argv.insert(argv.end(), {"-t", type});
    if (!options.empty()) argv.insert(argv.end(), {"-o", options});
    argv.insert(argv.end(), {source, at.string()});
    const RunResult r = run(argv);
    // Never left empty after a failure, even when mount printed nothing: the destructor takes an
    // empty error_ to mean that there is something to unmount.
    if (r.exit_code != 0) error_ = r.err.empty() ? "mount failed (" + std::to_string(r.exit_code) + ")" : r.err;
}

Mounted::~Mounted() {
    if (!error_.empty()) return;
    const RunResult r = run({"umount", at_.string()});
    if (r.exit_code == 0) return;
    // The test fails, but the volume is still taken out of the tree, so that later clean-up of the
    // folder does not reach into it.
    ADD_FAILURE() << at_ << " is still in use when the test ends: " << r.err;
    run({"umount", "--lazy", at_.string()});
}

// Mounts in a mount namespace of another process, so the mount exists on the machine but is not
// seen from here. Private propagation keeps it from spreading back.
MountedElsewhere::MountedElsewhere(const std::string& source, const fs::path& at, const std::string& options) {
    std::error_code ec;
    fs::create_directories(at, ec);
    // The namespace lives as long as the process in it; the mount is there once the sign is.
    const fs::path dir = at.parent_path();
    const std::string name = at.filename().string() + ".mounted-elsewhere";
    const fs::path sign = dir / name;
    // A sign left by an earlier run would look like a finished mount.
    fs::remove(sign, ec);
    // Options, source, folder and sign reach the script as $0 to $3, so they need no quoting. The
    // sign is made only if the mount worked. exec keeps the same pid, so killing process_ ends the
    // sleep that holds the namespace.
    process_ = Background::program({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                    "mount -o \"$0\" \"$1\" \"$2\" && : >\"$3\" && exec sleep 3600", options, source,
                                    at.string(), sign.string()},
                                   dir, name);
    // Waits up to 1000 times 10 ms, about 10 s, and stops early if the process has ended.
    for (int i = 0; i < 1000 && !fs::exists(sign, ec) && !process_->ended(); ++i) usleep(10000);
    if (!fs::exists(sign, ec)) {
        // Killed and reaped, if it still runs.
        process_.reset();
        error_ = "not mounted: " + read_file(dir / (name + ".err"));
    }
    // Removed only after the error text has been read. The running process keeps its open files,
    // so it does not mind.
    for (const char* made : {"", ".out", ".err"}) fs::remove(dir / (name + made), ec);
}

// Its last process killed with process_, the namespace goes and its mounts with it.
MountedElsewhere::~MountedElsewhere() = default;

// A vector does not promise in which order it destroys its elements, so they are taken off from
// the back: mounts go before the devices they were made on.
Disks::~Disks() {
    while (!made_.empty()) made_.pop_back();
}

std::string Disks::attach(const fs::path& image, const std::vector<std::string>& options) {
    auto loop = std::make_shared<LoopDevice>(image, options);
    made_.push_back(loop);
    return loop->device();
}

// Turns the error that Mounted only stores into an exception. A failed mount is never added to
// made_, so nothing is undone for it.
fs::path Disks::mount(const std::string& device, const fs::path& at, const std::string& options,
                      const std::string& type) {
    auto mounted = std::make_shared<Mounted>(device, at, type, options);
    if (!mounted->error().empty()) throw std::runtime_error("cannot mount " + device + ": " + mounted->error());
    made_.push_back(mounted);
    return at;
}

// Makes an ext4 volume in a file, mounts it and returns a folder on it that belongs to kUser. The
// top of a new ext4 volume belongs to root, so that user could not write there.
fs::path Disks::save_volume(const fs::path& image, const fs::path& at, const std::string& size) {
    sh("truncate -s " + size + " " + q(image) + " && mkfs.ext4 -q " + q(image));
    mount(attach(image, {}), at);
    const fs::path mine = at / "mine";
    fs::create_directories(mine);
    if (::chown(mine.c_str(), kUser, kUser) != 0) throw std::runtime_error("cannot give " + mine.string() + " to the user");
    return mine;
}

// Returns the start of a command line; the caller appends a program and its arguments, which then
// see changed copies of /etc/passwd and /etc/group. The machine's own files stay as they are,
// since the copies are mounted only in the program's own namespace.
std::vector<std::string> with_user_database(const fs::path& dir, const std::string& more_accounts,
                                            const std::string& member) {
    const std::string hers = std::to_string(kUser);
    std::string passwd, group;
    for (const std::string& line : lines_of(read_file("/etc/passwd"))) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, ':');) f.push_back(field);
        // Only other accounts whose main group is kUser are changed; they get their own user
        // number as group. Were kUser 1000, "u:x:1001:1000:" would become "u:x:1001:1001:".
        // Without this they would still belong to the group.
        if (f.size() != 7 || f[3] != hers || f[2] == hers) {
            passwd += line + "\n";
            continue;
        }
        f[3] = f[2];
        for (size_t i = 0; i < f.size(); ++i) passwd += f[i] + (i + 1 < f.size() ? ":" : "\n");
    }
    for (const std::string& line : lines_of(read_file("/etc/group")))
        group += (has(line, ":" + hers + ":") ? line.substr(0, line.rfind(':') + 1) + member : line) + "\n";
    write_file(dir / "passwd", passwd + more_accounts);
    write_file(dir / "group", group);
    // Slave propagation lets later mounts of the machine in but none out. The appended program
    // becomes $0 and its arguments $@.
    return {"unshare", "-m", "--propagation", "slave", "/bin/sh", "-c",
            "mount --bind " + q(dir / "passwd") + " /etc/passwd && mount --bind " + q(dir / "group") +
                " /etc/group && exec \"$0\" \"$@\""};
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". A last line without a newline counts too.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

void make_sample_media(const fs::path& dir) {
    // The same bytes on every run. PhotoRec now and then rejects a fresh plasma PNG as invalid ("png: 0/1
    // recovered"; 3 of some 400 cards), on every scan of that card: its chunks are those of the PNGs it
    // takes, so something in the compressed bytes decides. Cards of random content came back whole only
    // most of the time. Hence the seed before the generator, no time stamps in the PNG or the ZIP, and
    // seeded bytes for the ZIP.
    write_file(dir / "data.bin", random_bytes(20000, 7));
    // touch has to run before zip, which stores the files' times; -X leaves out extra fields such
    // as user ids.
    sh("cd '" + dir.string() + "' && convert -size 640x480 gradient:navy-orange -quality 90 a.jpg && "
       "convert -seed 7 -size 300x200 plasma:fractal -define png:exclude-chunks=date,time b.png && "
       "ffmpeg -loglevel error -f lavfi -i testsrc=duration=2:size=320x240:rate=15 -pix_fmt yuv420p -fflags +bitexact "
       "c.mp4 && echo hello > readme.txt && touch -t 202001010000 readme.txt data.bin && "
       "zip -q -X d.zip readme.txt data.bin");
}

std::string session_of(const std::string& out) {
    // The label must start a line, and the line must be complete: without its newline, as in
    // output still being written, there is no match.
    static const std::regex line("(^|\n)会话目录: ([^\n]*)\n");
    std::smatch m;
    return std::regex_search(out, m, line) ? m[2].str() : "";
}

// Failures are only noted, and an empty path is returned when no session line was found, so
// callers should expect one.
fs::path scan_session(const std::string& device, const fs::path& root) {
    RunResult r = salvor({"scan", "--device", device, "--sessions-root", root.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string session = session_of(r.out);
    if (session.empty()) ADD_FAILURE() << "no session line:\n" << r.out;
    return session;
}

namespace {

// The group of the blkio controller this process runs in; empty when no such controller is mounted.
fs::path own_blkio_group() {
    fs::path mount;
    for (const auto& line : lines_of(read_file("/proc/self/mounts"))) {
        std::istringstream fields(line);
        std::string source, where, type, options;
        fields >> source >> where >> type >> options;
        // With commas put around the options, blkio matches as a whole word in any place:
        // "rw,blkio" becomes ",rw,blkio,". Type cgroup is version 1; version 2 mounts as cgroup2.
        if (type == "cgroup" && ("," + options + ",").find(",blkio,") != std::string::npos) mount = where;
    }
    if (mount.empty()) return {};
    for (const auto& line : lines_of(read_file("/proc/self/cgroup"))) {
        std::smatch m;
        // The group's path is taken without its leading slash, because joining an absolute path to
        // mount would discard mount.
        if (std::regex_match(line, m, std::regex(R"(\d+:(.*,)?blkio(,.*)?:/(.*))"))) return mount / std::string(m[3]);
    }
    return {};
}

// Moves the process `pid` into the group: 0 or the shell's exit code.
int join_group(const fs::path& group, const std::string& pid) {
    return run({"/bin/sh", "-c", "echo " + pid + " > '" + (group / "cgroup.procs").string() + "'"}).exit_code;
}

}  // namespace

std::string ReadThrottle::why_unavailable() {
    if (auto r = why_no_loop(); !r.empty()) return r;
    if (auto r = why_no_tool("blockdev"); !r.empty()) return r;
    const fs::path home = own_blkio_group();
    if (home.empty()) return "no cgroup v1 blkio controller is mounted here: a card's reads cannot be slowed";
    if (access((home / "blkio.throttle.read_bps_device").c_str(), W_OK) != 0)
        return "the blkio controller here has no read throttle to set";
    return "";
}

ReadThrottle::ReadThrottle(const std::string& device) : device_(device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) throw std::runtime_error("no block device: " + device);
    // Throttle rules name a device by its numbers, such as 7:0 for the first loop device.
    number_ = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    home_ = own_blkio_group();
    // The pid in the name keeps two test runs apart.
    group_ = home_ / ("lumivor-test-" + std::to_string(getpid()));
    fs::create_directory(group_);
}

ReadThrottle::~ReadThrottle() {
    // Whatever is still inside goes back to where the test runs, so that the group can go.
    for (const auto& pid : lines_of(read_file(group_ / "cgroup.procs"))) join_group(home_, pid);
    std::error_code ec;
    // The kernel removes a group's control files together with its folder, so a plain remove is
    // enough, but only once no process is left in it.
    fs::remove(group_, ec);
}

void ReadThrottle::limit(uint64_t bytes_per_second) {
    sh("echo " + number_ + " " + std::to_string(bytes_per_second) + " > '" +
       (group_ / "blkio.throttle.read_bps_device").string() + "'");
    // Blocks already cached would be served from memory, past the throttle, so the cache is
    // dropped and the next reads go to the device.
    sh("blockdev --flushbufs " + device_);
}

// Moves the whole test process into the throttled group for as long as this object lives. Programs
// started meanwhile inherit the group and stay in it afterwards; ~ReadThrottle moves out those
// still running.
ReadThrottle::Inside::Inside(const ReadThrottle& throttle) : throttle_(throttle) {
    if (join_group(throttle_.group_, std::to_string(getpid())) != 0)
        throw std::runtime_error("cannot enter " + throttle_.group_.string());
}

ReadThrottle::Inside::~Inside() { join_group(throttle_.home_, std::to_string(getpid())); }

}  // namespace testsupport
