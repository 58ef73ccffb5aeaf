#pragma once
// Messages between the window and its privileged helper: one packet of a SOCK_SEQPACKET socket is one
// message, a list of texts, each ended by a NUL byte, and may carry open descriptors. A packet keeps its
// bounds, so a reader never waits for the rest of a message and never reads into the next one.
#include <string>
#include <vector>

#include "platform/fd.h"

namespace platform {

// Longest message either side sends or accepts; a longer one is refused whole.
inline constexpr size_t kPacketMax = 64 * 1024;
// Most descriptors one message carries.
inline constexpr size_t kPacketMaxFds = 4;

struct Packet {
    std::vector<std::string> fields;
    std::vector<Fd> fds;
};

// A connected pair of packet sockets, both close-on-exec. 0 or the errno.
[[nodiscard]] int packet_pair(Fd& a, Fd& b);

// Sends one message with `fds` attached (they stay open here). 0 or the errno (EMSGSIZE for one over
// kPacketMax).
[[nodiscard]] int send_packet(int socket, const std::vector<std::string>& fields, const std::vector<int>& fds = {});

// Waits for the next message. 0 with the message; ENODATA at the other end's close; EBADMSG for a
// message that is cut short, carries too many descriptors or does not end in NUL (what it carried is
// closed); else the errno. Descriptors arrive close-on-exec.
[[nodiscard]] int receive_packet(int socket, Packet& out);

}  // namespace platform
