/*
 * Starts the engine helper through pkexec and turns the way the attempt ends into an outcome, a
 * text for the page and a log line. start_engine_helper gives the child one end of a packet socket
 * and the writing end of a pipe, then watches both and the child's exit in one loop. The ready
 * packet hands the socket over as the window's helper link; otherwise classify_relaunch judges the
 * exit code together with the text from the pipe. The start blocks its caller until one of the two
 * happens.
 */
#include "shell/commands/relaunch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/ascii.h"
#include "base/errortext.h"
#include "helper/protocol.h"
#include "platform/fd.h"
#include "platform/io.h"
#include "platform/packets.h"
#include "platform/process.h"
#include "platform/programpart.h"
#include "shell/runner/enginehelper.h"

namespace shell {
namespace {

// Enough for pkexec's complaint and the first lines of a helper that fails; the rest is not read.
constexpr size_t kMessageCap = 4096;

// Reads what is there now; false once the writers are gone (or on an error).
bool read_some(int fd, std::string& into) {
    // Loops until a read brings no bytes: EAGAIN then means the pipe is only empty for now,
    // anything else that it is finished.
    char buf[1024];
    for (;;) {
        const platform::ReadOutcome r = platform::read_some(fd, buf, sizeof buf);
        if (r.bytes == 0) return r.error == EAGAIN;
        // Bytes past the cap are still taken out of the pipe and dropped, so a talkative child
        // does not block on a full one. With 4000 bytes held, a read of 1024 adds 96.
        if (into.size() < kMessageCap) into.append(buf, std::min(r.bytes, kMessageCap - into.size()));
    }
}

struct Pipe {
    platform::Fd read, write;
};

bool make_pipe(Pipe& p) {
    int fds[2];
    // The read end must not block, or read_some would hang once the pipe is drained. Each end has
    // its own status flags, so clearing those of the write end below leaves the read end as it is.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    p.read = platform::Fd(fds[0]);
    p.write = platform::Fd(fds[1]);
    // The helper's end blocks as an ordinary output does.
    ::fcntl(fds[1], F_SETFL, 0);
    return true;
}

}  // namespace

std::string engine_helper_path() {
    return platform::installed_or_built("lumivor-engine-helper", {LUMIVOR_HELPER_FROM_BINDIR}, LUMIVOR_HELPER_BUILT);
}

// The message counts only for code 127, and the first phrase found wins. So 127 with an empty
// message is refused, while 143, a helper ended by signal 15, is ended_early whatever was written.
RelaunchEnd classify_relaunch(int code, std::string_view message, bool ready) {
    if (ready) return RelaunchEnd::helper_up;
    if (code == 0) return RelaunchEnd::ended_at_once;
    if (code == 126) return RelaunchEnd::dismissed;
    if (code != 127) return RelaunchEnd::ended_early;
    if (message.find("Error getting authority") != std::string_view::npos) return RelaunchEnd::no_authority;
    if (message.find("No authentication agent") != std::string_view::npos) return RelaunchEnd::no_agent;
    if (message.find("Not authorized") != std::string_view::npos) return RelaunchEnd::not_authorized;
    return RelaunchEnd::refused;
}

std::string relaunch_failure_text(const RelaunchOutcome& r) {
    const std::string code = "（code=" + std::to_string(r.code) + "）";
    const std::string denied = "没有拿到管理员权限" + code + "\n";
    const std::string as_admin = "请以管理员身份启动本程序，或请有管理员账户的人来操作。";
    switch (r.end) {
        case RelaunchEnd::helper_up:
            return {};
        case RelaunchEnd::no_pkexec:
            return denied + "系统里没有可用的授权程序（pkexec），无法请求管理员权限。\n" + as_admin;
        case RelaunchEnd::dismissed:
            return denied + "系统的授权窗口被关闭了，没有完成授权。\n"
                            "可以点“重新授权”再试一次；不知道管理员密码时，请有管理员账户的人来输入。";
        case RelaunchEnd::not_authorized:
            return denied + "系统不允许这个账户获得管理员权限。\n" + as_admin;
        case RelaunchEnd::no_authority:
            return denied + "系统的授权服务（polkit）没有响应，现在无法询问管理员密码。\n" + as_admin;
        case RelaunchEnd::no_agent:
            return denied + "系统没有能询问管理员密码的授权窗口。\n" + as_admin;
        case RelaunchEnd::refused:
            return denied + "系统没有给出管理员权限。\n" + as_admin;
        case RelaunchEnd::ended_at_once:
            return denied + "授权请求结束了，但读卡助手没有启动。\n" + as_admin;
        case RelaunchEnd::ended_early:
            return denied + "管理员身份的读卡助手还没准备好就结束了。\n" + as_admin;
    }
    // Reached only by a value outside the enum.
    return denied;
}

std::string relaunch_log_line(const RelaunchOutcome& r) {
    // Indexed by the enum's value, so the names must keep the order of RelaunchEnd: refused is 6
    // and finds 被拒绝.
    static constexpr const char* kNames[] = {"助手已启动", "没有pkexec", "授权窗口被关闭", "未获授权", "授权服务不可用",
                                             "没有授权代理", "被拒绝",     "立即结束",       "助手启动前结束"};
    std::string line = "pkexec code=" + std::to_string(r.code) + " 结果=" + kNames[static_cast<int>(r.end)];
    // The message may span several lines; line breaks become spaces so that an attempt stays one
    // line in the log.
    std::string message = r.message;
    for (char& c : message)
        if (c == '\n' || c == '\r') c = ' ';
    if (!message.empty()) line += " 消息=" + message;
    return line;
}

RelaunchOutcome start_engine_helper(const std::string& helper) {
    RelaunchOutcome out;
    platform::Fd ours, theirs;
    Pipe errors;
    // An early return leaves the defaults standing, no_pkexec with code 127, so a failed socket or
    // pipe is reported like a missing pkexec.
    if (platform::packet_pair(ours, theirs) != 0 || !make_pipe(errors)) return out;
    const auto pkexec = platform::find_program(kPkexec);
    if (!pkexec) {
        out.message = std::string(kPkexec) + ": " + lumivor::error_text(ENOENT);
        return out;
    }
    // Its own session without a terminal, so pkexec asks through the desktop's agent and never on a
    // terminal.
    platform::SpawnRequest request;
    request.argv = {*pkexec, helper};
    // pkexec gives the helper a mask of its own; hers goes along, so that what the engines make for her
    // is as private as what she makes herself.
    if (const auto mask = platform::own_umask()) {
        // A umask of 022 goes as "0022": four octal digits and the terminator fit the buffer.
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", *mask);
        request.argv.insert(request.argv.end(), {"--umask", octal});
    }
    request.stdio[0] = request.stdio[1] = theirs.get();
    request.stdio[2] = errors.write.get();
    request.new_session = true;
    platform::ChildProcess pkexec_run;
    const int err = platform::spawn(request, pkexec_run);
    // Our copies of the child's ends have to be closed here: while this process held them, neither
    // the pipe nor the socket would show that the child's side is gone.
    theirs.reset();
    errors.write.reset();
    if (err != 0) {
        out.message = std::string(kPkexec) + ": " + lumivor::error_text(err);
        return out;
    }

    std::string message;
    bool errors_open = true, ready = false, socket_open = true;
    platform::ExitStatus ended;
    for (;;) {
        // poll skips a descriptor of -1, so an end that has closed no longer wakes the loop at
        // once. The 100 ms limit is for the child's exit, which neither descriptor is sure to
        // announce.
        pollfd fds[2] = {{socket_open ? ours.get() : -1, POLLIN, 0}, {errors_open ? errors.read.get() : -1, POLLIN, 0}};
        ::poll(fds, 2, 100);
        if (errors_open) errors_open = read_some(errors.read.get(), message);
        if (socket_open && fds[0].revents) {
            platform::Packet said;
            const int got = platform::receive_packet(ours.get(), said);
            if (got == 0 && said.fields.size() == 1 && said.fields[0] == helper::kReady) {
                ready = true;
                break;
            }
            // Another packet, or one refused with EBADMSG, is passed over and the wait goes on; a
            // different error ends only the listening, and the child's exit then decides.
            if (got != 0 && got != EBADMSG) socket_open = false;
        }
        int wait_error = 0;
        const int r = pkexec_run.try_wait(ended, wait_error);
        if (r == 1) break;
        if (r < 0) {
            // No exit status can be had, so the attempt counts as 127 and the message picks the
            // reason.
            ended.code = 127;
            break;
        }
    }
    if (ready) {
        // pkexec became the helper: it lives as long as this window, and is collected when it ends.
        std::thread([run = std::move(pkexec_run)]() mutable {
            platform::ExitStatus st;
            (void)run.wait(st);
        }).detach();
        // Set before the return, so that a caller who sees started() already has the link.
        set_engine_helper(HelperLink::open(std::move(ours)));
        out.end = RelaunchEnd::helper_up;
        out.code = 0;
        out.message = std::string(lumivor::trim_ascii(message));
        return out;
    }
    // What is still in the pipe was written before the end.
    if (errors_open) read_some(errors.read.get(), message);
    // The last read comes before the classing because it can change the answer: "Not authorized"
    // arriving there turns refused into not_authorized.
    out.code = ended.code;
    out.message = std::string(lumivor::trim_ascii(message));
    out.end = classify_relaunch(out.code, out.message, false);
    return out;
}

}  // namespace shell
