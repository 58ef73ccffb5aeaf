/*
 * Turns SIGINT and SIGQUIT into one process-wide flag that other code polls, and leaves SIGTERM
 * and SIGHUP to a detached thread that waits for them, so the callback runs as ordinary code and
 * not inside a signal handler.
 */
#include "platform/signals.h"

#include <signal.h>

#include <atomic>
#include <thread>

namespace platform {

namespace {
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

void on_interrupt(int) { g_stop.exchange(true); }
}  // namespace

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}

bool stop_requested() { return g_stop.load(); }

void raise_stop() { g_stop.store(true); }

void watch_end_signals(std::function<void(int)> on_end) {
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGHUP);
    // A new thread inherits this mask, so blocking comes first: sigwait needs both signals
    // blocked.
    pthread_sigmask(SIG_BLOCK, &ends, nullptr);
    std::thread([ends, on_end = std::move(on_end)] {
        int sig = 0;
        while (sigwait(&ends, &sig) != 0) {
        }
        on_end(sig);
    }).detach();
}

}  // namespace platform
