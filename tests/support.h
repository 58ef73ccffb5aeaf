#pragma once
// Helpers shared by the tests: running the real salvor binary, temporary folders, loop devices and mounts,
// the user the tests act for, privileges.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// The ordinary user the tests act for, and become, where they run as root: nobody.
inline constexpr uid_t kUser = 65534;

// The environment in which salvor, started as root, works for kUser: what pkexec tells it.
inline const std::vector<std::string> kElevatedFor = {"PKEXEC_UID=65534"};

struct RunResult {
    int exit_code = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] with the given arguments (no shell), stdin from /dev/null, both outputs captured.
// `env` entries ("NAME=value") are added to the current environment.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// Runs salvor with the given arguments.
RunResult salvor(const std::vector<std::string>& args, const std::vector<std::string>& env = {});


// Runs a shell command line (test fixtures only: mkfs, mtools, losetup); throws on failure.
std::string sh(const std::string& command);

// `p` in single quotes, for the command lines of sh() (the tests' own paths hold none).
std::string q(const std::filesystem::path& p);

bool has(const std::string& text, const std::string& needle);

// The owner of `p` itself, not of what a link leads to; -1 when it cannot be read.
uid_t owner_of(const std::filesystem::path& p);

// `dir` and everything under it, by path: owner, group, mode and, for a plain file, its content. Taken
// before and after a run, it shows whether anything there changed, appeared or went.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir);
// A test failure for each entry of `before` (a tree_snapshot of `dir`) that is gone or changed now, and
// for each entry that appeared since.
void expect_tree_as_before(const std::map<std::string, std::string>& before, const std::filesystem::path& dir);

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

// `n` reproducible pseudo-random bytes.
std::string random_bytes(size_t n, unsigned seed);
// A card image of `bytes` zeros with one MBR partition, FAT32 LBA, from sector `first` to the end.
std::string mbr_card_image(uint64_t bytes, uint64_t first);

// The digest text sha256sum prints for a file.
std::string sha256sum_of(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// The lines of `text` without their line ends; a last line without one still counts.
std::vector<std::string> lines_of(const std::string& text);

// The system's user database written into `dir` (passwd, group) as it is but for kUser's group, which is
// hers alone there: another account that has it for its own gets one of its own, and its entry lists no
// member; `more_accounts` are added to passwd and `member` is listed in her group. And the words that run
// a command line with those bound over the system's, in a mount namespace of its own (its processes see
// them, nobody else; what is mounted later elsewhere reaches it): for her engine where her umask 002 lets her group write into her
// sessions, which nobody (her here) shares with system accounts.
std::vector<std::string> with_user_database(const std::filesystem::path& dir, const std::string& more_accounts = "",
                                            const std::string& member = "");

// salvor (or another program) running in the background, for stopping it from outside or running several
// at once; its outputs go to <dir>/<name>.out and <dir>/<name>.err, and `env` entries ("NAME=value") are
// added to its environment. Killed and reaped with the object unless waited for.
class Background {
public:
    // `descriptor3`: a descriptor the engine gets as its descriptor 3 (a life-line), -1 for none.
    Background(const std::vector<std::string>& args, const std::filesystem::path& dir, const std::string& name = "bg",
               const std::vector<std::string>& env = {}, int descriptor3 = -1);
    // Another program: argv[0], looked up in PATH, with its arguments.
    static std::unique_ptr<Background> program(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                                               const std::string& name);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    int pid() const { return pid_; }  // -1 once it is reaped
    std::string out() const;  // standard output so far
    // Whether it has ended (then reaped, and wait() returns at once), without waiting for it.
    bool ended();
    RunResult wait();

private:
    Background(const std::filesystem::path& dir, const std::string& name);
    void start(std::vector<std::string> argv, const std::vector<std::string>& env, int descriptor3);

    int pid_ = -1;
    int status_ = 0;  // how it ended, once ended() reaped it
    std::filesystem::path out_, err_;
};

// Writes a JPEG (a.jpg), a PNG (b.png), an MP4 (c.mp4) and a ZIP (d.zip, of readme.txt and data.bin)
// into `dir`: the camera files the end-to-end cards are made of. Needs convert, ffmpeg and zip.
void make_sample_media(const std::filesystem::path& dir);

// The session folder a scan's output names on a line "会话目录: ..."; empty when it names none.
std::string session_of(const std::string& out);

// Runs `salvor scan` of `device` into `root`, expects success and returns the session folder the scan
// names; empty, with a test failure, when it names none.
std::filesystem::path scan_session(const std::string& device, const std::filesystem::path& root);

// Empty when the test can run, otherwise the reason to skip (not root, no loop devices, missing tool).
std::string why_no_root();
std::string why_no_loop();
std::string why_no_tool(const std::string& name);
std::string why_no_tools(const std::vector<std::string>& names);  // the first one missing

// The whole disk the running system is on ("/"), by its /dev path; empty when "/" is on no disk.
std::string system_disk();

// A size in MiB, from `from_mib` up to (not including) `to_mib`, that no disk attached now has: for a card
// that must be the only one of its kind on the machine (cards alike are told apart by their number only
// while both stay attached), whatever disks other people have attached. Throws when every size is taken.
uint64_t mib_no_disk_has(uint64_t from_mib, uint64_t to_mib);

// An attached loop device for an image file (or a range of another device), detached with the object.
class LoopDevice {
public:
    // `options` go to losetup: read-only by default, none for a disk the test writes to.
    explicit LoopDevice(const std::filesystem::path& image, const std::vector<std::string>& options = {"--read-only"});
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& device() const { return device_; }  // /dev/loopN
private:
    std::string device_;
};

// The loop device `loop` ends `bytes` in from now on (0: where its backing file ends), for whoever has it
// open already: reads past that give nothing and writes fail, as on a disk that failed there or a card
// pulled out of its reader. Root only.
void end_loop_device_at(const std::string& loop, uint64_t bytes);

// A file system mounted for the test, unmounted with the object. Something still using it then is a
// process the test left running: a test failure, and the file system is detached lazily, since a mount
// left behind would outlive the test's folder and keep the loop device under it attached.
class Mounted {
public:
    // mount(8) of `source` at `at` (made when missing), with `-t type` and `-o options` where not empty.
    Mounted(const std::string& source, const std::filesystem::path& at, const std::string& type = "",
            const std::string& options = "");
    ~Mounted();
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    // Empty when it is mounted, else mount's own words.
    const std::string& error() const { return error_; }

private:
    std::filesystem::path at_;
    std::string error_;
};

// A file system mounted in a mount namespace of its own (a container's or a service's, as far as this
// process can tell), kept alive with the object: this namespace never sees the mount, while the kernel
// holds the device for it all the same. Root only; needs unshare(1).
class MountedElsewhere {
public:
    MountedElsewhere(const std::string& source, const std::filesystem::path& at, const std::string& options = "ro");
    ~MountedElsewhere();
    MountedElsewhere(const MountedElsewhere&) = delete;
    MountedElsewhere& operator=(const MountedElsewhere&) = delete;
    // Empty when it is mounted, else what went wrong.
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<Background> process_;  // the namespace's only process
    std::string error_;
};

// Loop devices and mounts a test makes as it goes, undone with the object newest first: every file
// system is unmounted before the device under it is detached. Declared after the test's TempDir, so that
// the folder goes only once nothing is mounted in it.
class Disks {
public:
    Disks() = default;
    ~Disks();
    Disks(const Disks&) = delete;
    Disks& operator=(const Disks&) = delete;
    // A LoopDevice of `image`; its /dev/loopN.
    std::string attach(const std::filesystem::path& image, const std::vector<std::string>& options = {"--read-only"});
    // Mounts `device` at `at` as Mounted does, with mount(8) `-o options` and `-t type` where not empty;
    // `at`. Throws when it cannot.
    std::filesystem::path mount(const std::string& device, const std::filesystem::path& at,
                                const std::string& options = "", const std::string& type = "");
    // A volume of its own to save to: ext4 of `size` in `image`, on a loop device mounted at `at`, with a
    // folder of kUser's in it; that folder. A recovery can prove such a volume is not the card, which it
    // cannot always prove of the disk the test's own folder is on (and then refuses to save there).
    std::filesystem::path save_volume(const std::filesystem::path& image, const std::filesystem::path& at,
                                      const std::string& size = "1300M");

private:
    std::vector<std::shared_ptr<void>> made_;  // LoopDevices and Mounteds, newest last
};

// Reads of one block device by the processes started inside it, slowed as far as the test asks: a group
// of the kernel's block-I/O controller (cgroup v1) made for the test and removed with the object. What
// the engine reads from a card can then take the time a slow card takes, however fast the machine is.
class ReadThrottle {
public:
    // Empty when the controller can be used here (root, loop devices, blockdev), else why not.
    static std::string why_unavailable();

    explicit ReadThrottle(const std::string& device);
    ~ReadThrottle();
    ReadThrottle(const ReadThrottle&) = delete;
    ReadThrottle& operator=(const ReadThrottle&) = delete;

    // Reads of the device inside the group at most this fast from now on; 0 for no limit. What the
    // device's page cache holds is dropped, so that it is read from the device again.
    void limit(uint64_t bytes_per_second);

    // The test process inside the group while this lives: what it starts meanwhile stays inside.
    class Inside {
    public:
        explicit Inside(const ReadThrottle& throttle);
        ~Inside();
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        const ReadThrottle& throttle_;
    };

private:
    std::string device_, number_;
    std::filesystem::path home_, group_;  // where the test runs, and the group made for it
};

// Runs `body` in a child process that has the ids of `uid` (group `gid`, no other groups), as an ordinary
// user's program would: the expectations it checks are reported from there. Whether it ran through
// without a failure. Root only.
bool as_user(unsigned uid, unsigned gid, const std::function<void()>& body);

}  // namespace testsupport

// Skips the current test with a clear message when `reason` is not empty.
#define SKIP_UNLESS(reason_expr)                                   \
    do {                                                           \
        const std::string skip_reason_ = (reason_expr);            \
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;   \
    } while (0)
