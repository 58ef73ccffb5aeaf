#pragma once
// The window's side of the privileged engine helper (helper/protocol.h): once pkexec has started it and
// it has said it is ready, every engine the window asks for runs through it, as root for the card and as
// the user in her folders, while the window itself stays the user's. The link lives as long as the
// window; when the helper goes, engines run as the user again.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"

namespace shell {

class HelperLink;

// One engine the helper started: the window holds its output and error, and learns its end.
class RemoteEngine {
public:
    RemoteEngine(std::weak_ptr<HelperLink> link, std::string id) : link_(std::move(link)), id_(std::move(id)) {}
    pid_t pid() const;
    platform::Fd take_output();
    platform::Fd take_error();
    // True once the engine has ended (within timeout_ms; negative waits for ever).
    bool wait_for_end(int timeout_ms) const;
    // After the end: how it ended.
    std::optional<platform::ExitStatus> status() const;
    // Asks the helper to end the engine and all it started.
    void kill_tree();

private:
    friend class HelperLink;
    std::weak_ptr<HelperLink> link_;
    std::string id_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    pid_t pid_ = -1;
    platform::Fd out_, err_;
    std::optional<platform::ExitStatus> status_;
    std::string refused_;
    bool answered_ = false;
};

class HelperLink : public std::enable_shared_from_this<HelperLink> {
public:
    // Takes the window's end of the helper's socket, after the helper said it is ready, and reads it on a
    // thread of its own from then on.
    static std::shared_ptr<HelperLink> open(platform::Fd socket);
    ~HelperLink();

    // Starts salvor with `args` through the helper and waits for its answer. Null with `error` set (the
    // helper's reason, or the system's) when it did not start.
    std::shared_ptr<RemoteEngine> run(const std::vector<std::string>& args, std::string& error);
    void kill(const std::string& id);
    bool connected() const;

private:
    explicit HelperLink(platform::Fd socket) : socket_(std::move(socket)) {}
    void read_loop();
    void lost();

    platform::Fd socket_;
    mutable std::mutex mutex_;
    bool connected_ = true;
    uint64_t next_id_ = 1;
    std::map<std::string, std::shared_ptr<RemoteEngine>> runs_;
};

// The helper of this window, when one is up and still connected; null otherwise.
std::shared_ptr<HelperLink> engine_helper();
void set_engine_helper(std::shared_ptr<HelperLink> link);

// Whether the engines this window starts may read a card: the window's helper is up, or the window
// itself was started by root.
bool engines_elevated();

}  // namespace shell
