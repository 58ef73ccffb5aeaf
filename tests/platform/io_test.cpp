// The reads and writes every other module leaves its loops to: a call interrupted by a signal is
// retried rather than reported, a short write is followed by the rest, and the ends of a file and of
// the largest offset are told from a failure.
#include "platform/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "platform/fd.h"
#include "tests/support.h"

namespace {

struct Pipe {
    platform::Fd read, write;
    Pipe() {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        read.reset(p[0]);
        write.reset(p[1]);
    }
};

void on_alarm(int) {}

// A timer signal every millisecond, delivered without SA_RESTART, so every blocking call of the thread
// that has it unblocked is interrupted, over and over.
class Interruptions {
public:
    Interruptions() {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        ::sigaction(SIGALRM, &sa, &old_);
        const itimerval every{{0, 1000}, {0, 1000}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~Interruptions() {
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_ {};
};

// Runs `run` on a thread that never takes the signal, so that the calling thread is the one interrupted.
std::thread unsignalled_thread(std::function<void()> run) {
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm, &old);
    std::thread t(std::move(run));
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

}  // namespace

TEST(Io, InterruptedCallsAreRetriedNotReported) {
    Pipe p;
    const std::string bytes = testsupport::random_bytes(1 << 20, 7);  // far more than a pipe holds
    Interruptions signals;
    std::thread late = unsignalled_thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(platform::write_fully(p.write.get(), bytes), 0);
    });
    std::string got(bytes.size(), '\0');
    const platform::ReadOutcome r = platform::read_full(p.read.get(), got.data(), got.size());
    late.join();
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.bytes, bytes.size());
    EXPECT_EQ(got, bytes);
}

TEST(Io, ShortWritesAreFollowedByTheRest) {
    Pipe p;
    const std::string bytes = testsupport::random_bytes(1 << 20, 8);
    Interruptions signals;  // interrupts the writer part way, after it has put some bytes in the pipe
    std::string got;
    std::thread reader =
        unsignalled_thread([&] { EXPECT_EQ(platform::append_up_to(p.read.get(), bytes.size(), got), 0); });
    EXPECT_EQ(platform::write_fully(p.write.get(), bytes), 0);
    p.write.reset();
    reader.join();
    EXPECT_EQ(got, bytes);
}

TEST(Io, EndsAndFailuresAreToldApart) {
    testsupport::TempDir t;
    testsupport::write_file(t / "f", "0123456789");
    platform::Fd f(::open((t / "f").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(f.valid());
    char buf[16];
    struct Case {
        const char* what;
        uint64_t offset;
        size_t bytes;
        int error;
    };
    const uint64_t beyond = uint64_t(std::numeric_limits<off_t>::max()) + 1;
    for (const Case& c : {Case{"within", 2, 8, 0}, Case{"at the end", 10, 0, 0}, Case{"past the end", 99, 0, 0},
                          Case{"past the largest offset", beyond, 0, EINVAL}}) {
        const platform::ReadOutcome r = platform::pread_full(f.get(), buf, sizeof buf, c.offset);
        EXPECT_EQ(r.bytes, c.bytes) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
    std::string head = "ab";
    EXPECT_EQ(platform::append_up_to(f.get(), 6, head), 0);
    EXPECT_EQ(head, "ab0123") << "appends until the string holds the limit";
    EXPECT_EQ(platform::read_some(f.get(), buf, sizeof buf).bytes, 6u);
    EXPECT_EQ(platform::read_some(f.get(), buf, sizeof buf).bytes, 0u) << "the end is no failure";
    EXPECT_EQ(platform::pwrite_fully(f.get(), "XY", 2, 4), 0);
    EXPECT_EQ(testsupport::read_file(t / "f"), "0123XY6789");

    Pipe closed;
    closed.read.reset();
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(platform::write_fully(closed.write.get(), "x"), EPIPE);
    EXPECT_EQ(platform::read_some(-1, buf, 1).error, EBADF);
}
