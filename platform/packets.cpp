/*
 * Turns a list of texts and a few descriptors into one socket message and back. The sender joins
 * the texts, each closed by a NUL, and attaches the descriptors as SCM_RIGHTS data; the receiver
 * takes ownership of those descriptors first, then checks the message, then splits it at the NULs.
 * Both sides keep to the same two limits.
 */
#include "platform/packets.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

int packet_pair(Fd& a, Fd& b) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return errno;
    a.reset(sv[0]);
    b.reset(sv[1]);
    return 0;
}

int send_packet(int socket, const std::vector<std::string>& fields, const std::vector<int>& fds) {
    std::string body;
    for (const auto& f : fields) {
        body += f;
        // A field must hold no NUL itself, or it arrives as two.
        body += '\0';
    }
    // The NULs count too: a single field may have at most 65535 bytes.
    if (body.size() > kPacketMax || fds.size() > kPacketMaxFds) return EMSGSIZE;
    iovec iov{body.data(), body.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPacketMaxFds)] = {};
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        // MSG_NOSIGNAL: a peer that is gone is an error to report, not a signal that ends this process.
        if (::sendmsg(socket, &msg, MSG_NOSIGNAL) >= 0) return 0;
        // An interrupted call has sent nothing, so repeating it cannot duplicate the message.
        if (errno != EINTR) return errno;
    }
}

int receive_packet(int socket, Packet& out) {
    out = Packet{};
    // One byte of room beyond the limit lets an oversized message show itself by its length.
    std::string body(kPacketMax + 1, '\0');
    iovec iov{body.data(), body.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPacketMaxFds)] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    // Whatever came along is owned at once, so that a refused message leaks nothing.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The length includes the header: on 64-bit Linux, 24 bytes less 16 leaves two
        // descriptors.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            out.fds.emplace_back(fd);
        }
    }
    // Must come before the next check, which reads the byte at n - 1.
    if (n == 0) return ENODATA;
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || size_t(n) > kPacketMax || body[size_t(n) - 1] != '\0') {
        out = Packet{};
        return EBADMSG;
    }
    body.resize(size_t(n));
    size_t start = 0;
    while (start < body.size()) {
        // The last byte is known to be NUL, so the search always succeeds; "a\0\0" gives "a" and
        // an empty field.
        const size_t end = body.find('\0', start);
        out.fields.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}

}  // namespace platform
