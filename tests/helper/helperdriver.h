#pragma once
// The engine helper driven as a program of hers could drive it: started as the ordinary user (kUser)
// through the set-uid stand-in pkexec, spoken to over its packet socket with runs of her choosing. What
// each run came to (refused, or the engine's outputs and how it ended) is kept by the run's id.
#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace testsupport {

struct HelperRun {
    bool answered = false;  // started or refused
    std::string refused;    // the helper's reason, when it did not start the engine
    bool ended = false;
    int code = -1;
    int signal = 0;
    std::string out, err;  // the engine's outputs; whole once the run has ended
};

class HelperDriver {
public:
    // Puts the stand-in pkexec (root's, set-uid) into `bin` and starts the helper through it as kUser,
    // with her `umask` (also named to the helper, as her window does), in the working folder `cwd`; waits
    // for its "ready".
    HelperDriver(const std::filesystem::path& bin, mode_t umask, const std::filesystem::path& cwd);
    // Closes the socket, as her program's end would: the helper ends every engine and itself.
    ~HelperDriver();
    HelperDriver(const HelperDriver&) = delete;
    HelperDriver& operator=(const HelperDriver&) = delete;

    bool ready() const { return ready_; }
    // The helper's process id (the engines it runs are its children); -1 once it was killed.
    pid_t pid() const { return pid_; }

    // Asks for a run under `id`.
    void start(const std::string& id, const std::vector<std::string>& args);
    // Asks for a run under a fresh id; the id.
    std::string start(const std::vector<std::string>& args);
    // The run once it was started or refused.
    HelperRun answer(const std::string& id, int timeout_ms = 60000);
    // The run once it has ended (or was refused), with its outputs whole.
    HelperRun finish(const std::string& id, int timeout_ms = 300000);
    // start + finish.
    HelperRun run(const std::vector<std::string>& args, int timeout_ms = 300000);
    // Asks the helper to end the run.
    void kill(const std::string& id);
    // Kills the helper itself with SIGKILL, as her program could, and reaps it; the engines it started
    // are left to notice on their own.
    void kill_helper();
    // Waits until the run's standard output holds `text`; false when it ended or time ran out first.
    bool wait_for_output(const std::string& id, const std::string& text, int timeout_ms = 120000);

    // The drive name ("\\.\PhysicalDriveN", as the window names it) of the listed disk whose /dev name is
    // `dev` (a loop device the test attached), from a list through the helper; empty, with a test
    // failure, when none is. Never a disk picked by its size: other people's disks may have it too.
    std::string disk_of(const std::string& dev);

private:
    struct State {
        HelperRun run;
        int readers = 0;  // output readers still reading
    };
    void read_loop();
    void read_output(std::shared_ptr<State> state, platform::Fd fd, bool error);
    HelperRun wait(const std::string& id, int timeout_ms, bool to_end);

    platform::Fd socket_;
    pid_t pid_ = -1;
    bool ready_ = false;
    bool gone_ = false;  // the helper's end of the socket closed
    unsigned next_id_ = 1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<State>> runs_;
    std::thread reader_;
    std::vector<std::thread> output_readers_;  // added to by reader_ alone
};

}  // namespace testsupport
