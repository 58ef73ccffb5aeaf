// Root's folders and its sealing key: a folder is only taken as root's when nobody else could have put
// anything in it, and the key is made once and the same for every process after, never taken from a
// file that is not root's alone, since whoever could write it could seal what root then trusts.
#include "platform/rootstate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// O_DIRECTORY makes the open fail on anything that is not a folder, and O_CLOEXEC keeps the
// descriptor from passing into a program started later with exec.
platform::Fd open_folder(const fs::path& p) { return platform::Fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

TEST(RootKey, MadeOnceThenTheSame) {
    SKIP_UNLESS(testsupport::why_no_root());
    TempDir t;
    const platform::Fd folder = open_folder(t.path());
    EXPECT_FALSE(platform::root_key_in(folder.get(), "k", false).has_value()) << "made without being asked";
    const auto made = platform::root_key_in(folder.get(), "k", true);
    ASSERT_TRUE(made.has_value());
    EXPECT_NE(*made, platform::RootKey{});
    // The made key is already known to be there, so a refusal, which is an empty optional, would
    // fail these comparisons just as a different key would.
    EXPECT_EQ(platform::root_key_in(folder.get(), "k", true), made);
    EXPECT_EQ(platform::root_key_in(folder.get(), "k", false), made);
    struct stat st {};
    // lstat looks at the name itself: were it a link, the mode and size checked below would be the
    // link's own and not those of the file behind it.
    ASSERT_EQ(::lstat((t / "k").c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits along with the permission bits, so 0600
    // also says that none of those three is set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    size_t files = 0;
    // Each entry not named "k" adds one, so whatever name a leftover has, it is counted.
    for (const auto& e : fs::directory_iterator(t.path())) files += e.path().filename() != "k";
    EXPECT_EQ(files, 0u) << "a temporary file was left";
}

// Each case starts from a good key, spoils one thing about it, and then expects a refusal both
// with and without leave to create.
TEST(RootKey, RefusesAKeyThatIsNotRootsAlone) {
    SKIP_UNLESS(testsupport::why_no_root());
    struct Case {
        const char* name;
        std::function<void(const fs::path& key)> plant;
    };
    for (const Case& c : std::vector<Case>{
             {"readable by others", [](const fs::path& k) { ::chmod(k.c_str(), 0644); }},
             {"owned by a user", [](const fs::path& k) { ASSERT_EQ(::chown(k.c_str(), 65534, 65534), 0); }},
             {"one byte short", [](const fs::path& k) { ASSERT_EQ(::truncate(k.c_str(), 31), 0); }},
             {"a link to a key of root's",
              [](const fs::path& k) {
                  // The real key keeps its bytes, owner and mode under the new name, so the link
                  // is the only thing left to refuse.
                  fs::rename(k, k.string() + ".real");
                  fs::create_symlink(k.string() + ".real", k);
              }},
             {"a FIFO", [](const fs::path& k) { fs::remove(k), ::mkfifo(k.c_str(), 0600); }},
         }) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const platform::Fd folder = open_folder(t.path());
        // The key has to be accepted first; otherwise the refusals below could come from the
        // folder and not from what is planted.
        ASSERT_TRUE(platform::root_key_in(folder.get(), "k", true).has_value());
        c.plant(t / "k");
        EXPECT_FALSE(platform::root_key_in(folder.get(), "k", false).has_value());
        // Leave to create covers a missing key only. Had the spoiled one been replaced by a fresh
        // key, the call would return a value and fail here.
        EXPECT_FALSE(platform::root_key_in(folder.get(), "k", true).has_value()) << "replaced or taken";
    }
}

TEST(RootKey, NothingForAUser) {
    SKIP_UNLESS(testsupport::why_no_root());
    TempDir t;
    ::chmod(t.path().c_str(), 0777);
    // A failed check in the child would not reach the parent's test result, so the child answers
    // by exit status: 0 when both calls refuse, 1 when either gives a key, 2 when it could not
    // become user 65534.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: once the user ids are no longer root's, the process has lost the
        // right to change its group ids.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        const platform::Fd folder = open_folder(t.path());
        ::_exit(platform::root_key_in(folder.get(), "k", true) || platform::root_key(true) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The folder was opened to everyone with 0777, so its permissions do not explain why no key is
    // there.
    EXPECT_FALSE(fs::exists(t / "k"));
}

// Each rule against the folders it must take and refuse: the engines' places want exactly what they
// make (0700), root's state folder only that nobody else writes in.
TEST(RootOnlyFolder, TakesOnlyWhatItsModeRuleAllows) {
    SKIP_UNLESS(testsupport::why_no_root());
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> plant;  // nothing: the opener makes the folder
        // Both answers are errno values, with 0 for a folder that is taken.
        int root_alone;                                     // what each rule answers
        int only_root_writes;
    };
    // Gives back a plant that makes a folder of exactly this mode. The chmod is needed because the
    // umask cuts the mode that create_directory asks for. The inner function runs after this one
    // has returned, so it holds m by value.
    const auto mode = [](mode_t m) {
        return [m](const fs::path& f) {
            fs::create_directory(f);
            ASSERT_EQ(::chmod(f.c_str(), m), 0);
        };
    };
    // The rules part where others may look but not write: 0755 is EPERM for kRootAlone and 0 for
    // kOnlyRootWrites. A write bit for group or others (0770, 0702) or another owner is EPERM for
    // both, and what is not itself a folder is ENOTDIR for both.
    const std::vector<Case> cases{
        {"made here", nullptr, 0, 0},
        {"0700", mode(0700), 0, 0},
        {"0755", mode(0755), EPERM, 0},
        {"0750", mode(0750), EPERM, 0},
        {"group may write", mode(0770), EPERM, EPERM},
        {"others may write", mode(0702), EPERM, EPERM},
        {"sticky, as /tmp", mode(01700), EPERM, 0},
        {"a user's",
         [](const fs::path& f) {
             fs::create_directory(f);
             ::chmod(f.c_str(), 0700);
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         },
         EPERM, EPERM},
        {"a link to a folder of root's",
         [](const fs::path& f) {
             // The target would pass both rules by itself, so the refusal is owed to the link.
             fs::create_directory(f.string() + ".real");
             ::chmod((f.string() + ".real").c_str(), 0700);
             fs::create_symlink(f.string() + ".real", f);
         },
         ENOTDIR, ENOTDIR},
        {"a file", [](const fs::path& f) { testsupport::write_file(f, ""); }, ENOTDIR, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [rule, want] : {std::pair{platform::kRootAlone, c.root_alone},
                                         std::pair{platform::kOnlyRootWrites, c.only_root_writes}}) {
            // A new parent for each rule, so that "made here" really has the folder made both
            // times and no plant meets the remains of the one before.
            TempDir t;
            if (c.plant) c.plant(t / "places");
            const platform::Fd parent = open_folder(t.path());
            platform::Fd out;
            EXPECT_EQ(platform::open_root_only_folder(parent.get(), "places", 0700, true, rule, out), want)
                << "mask " << std::oct << rule.mask;
            // The descriptor is filled in exactly when the answer is 0; a refused folder must not
            // be handed out along with its error.
            EXPECT_EQ(out.valid(), want == 0);
        }
    }
    // Without `create` a missing folder stays missing; one that cannot be made says why.
    TempDir t;
    const platform::Fd parent = open_folder(t.path());
    platform::Fd out;
    EXPECT_EQ(platform::open_root_only_folder(parent.get(), "missing", 0700, false, platform::kRootAlone, out), ENOENT);
    EXPECT_FALSE(fs::exists(t / "missing"));
    // Only the last level may be made: "no" does not exist, so even with create set the answer is
    // ENOENT.
    EXPECT_EQ(platform::open_root_only_folder(parent.get(), "no/such", 0700, true, platform::kRootAlone, out), ENOENT);
}

}  // namespace
