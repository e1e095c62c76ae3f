// ctest label: unit
#include "vexa/net/line_output.hpp"

#include "support/faults.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Reads a pipe to its end.
std::string drain(int fd) {
    std::string got;
    char buf[65536];
    for (int round = 0; round < 100000; ++round) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

struct failing_output {
    const char* why;
    const char* path; // opened for writing; empty: a descriptor that refuses writes
    int code;
    const char* what;
};

const failing_output failing_outputs[] = {
        {"a full device", "/dev/full", ENOSPC, "write error: No space left on device"},
        {"a descriptor not open for writing", "", EBADF, "write error: Bad file descriptor"},
};

TEST(line_writer, failing_outputs_throw_the_system_text) {
    for (const auto& row : failing_outputs) {
        SCOPED_TRACE(row.why);
        const int fd = row.path[0] ? open(row.path, O_WRONLY | O_CLOEXEC) : open("/", O_PATH | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const vexa::line_writer out(fd);
        try {
            out.line("1458 bytes from 127.0.0.1");
            ADD_FAILURE() << "no write_error";
        } catch (const vexa::write_error& e) {
            EXPECT_EQ(e.code(), row.code);
            EXPECT_STREQ(e.what(), row.what);
        }
        vexa::line_stream stream(fd);
        stream << "sample " << 1 << " send";
        EXPECT_TRUE(stream.good()) << "nothing is written before the end of the line";
        try {
            stream << std::endl;
            ADD_FAILURE() << "no write_error from std::endl";
        } catch (const vexa::write_error& e) {
            EXPECT_STREQ(e.what(), row.what);
        }
        EXPECT_TRUE(stream.bad());
        close(fd);
    }
}

// Each line goes out with one write once complete; a stream writes nothing before its flush.
TEST(line_writer, lines_arrive_whole_and_at_once) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const vexa::line_writer out(ends[1]);
    out.line("127.0.0.1:80 establish");
    char buf[256];
    EXPECT_EQ(read(ends[0], buf, sizeof buf), 23);
    EXPECT_EQ(std::string(buf, 23), "127.0.0.1:80 establish\n");
    {
        vexa::line_stream stream(ends[1]);
        stream << "sleeping " << 5.0 << " sec... rest " << 8 << " packets";
        EXPECT_EQ(read(ends[0], buf, sizeof buf), -1);
        EXPECT_EQ(errno, EAGAIN);
        stream << std::endl;
    }
    const std::string line = "sleeping 5 sec... rest 8 packets\n";
    ASSERT_EQ(read(ends[0], buf, sizeof buf), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(std::string(buf, line.size()), line);
    close(ends[0]);
    close(ends[1]);
}

// A write cut short by a signal is made again; any other failure is the error, with its text.
TEST(line_writer, an_interrupted_write_goes_on_and_another_failure_ends) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const vexa::line_writer out(ends[1]);
    {
        const vexa_test::injected_fault interrupted(vexa::platform::call::write, EINTR, 3);
        out.line("127.0.0.1:80 establish");
        EXPECT_EQ(interrupted.taken(), 3);
    }
    char buf[64];
    EXPECT_EQ(read(ends[0], buf, sizeof buf), 23);
    {
        const vexa_test::injected_fault failing(vexa::platform::call::write, EIO);
        try {
            out.line("lost");
            ADD_FAILURE() << "no write_error";
        } catch (const vexa::write_error& e) {
            EXPECT_EQ(e.code(), EIO);
            EXPECT_STREQ(e.what(), "write error: Input/output error");
        }
    }
    EXPECT_EQ(read(ends[0], buf, sizeof buf), -1) << "nothing of the failed line";
    close(ends[0]);
    close(ends[1]);
}

// A non-blocking pipe that is full takes nothing for a while: the writer waits for room instead of
// failing, and the reader gets every byte in order.
TEST(line_writer, a_full_non_blocking_pipe_waits_for_room) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    ASSERT_GT(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) text += std::to_string(i) + ' ';
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = drain(ends[0]);
    });
    vexa::line_writer(ends[1]).line(text);
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(got, text + "\n");
}

// A program started with standard output closed: the descriptor is taken before any socket could
// take it, and writing to it fails as writing to a closed one does.
TEST(hold_standard_handles, a_closed_descriptor_stays_closed_for_writing) {
    for (int closed : {0, 1, 2}) {
        SCOPED_TRACE(closed);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int spare = dup(2);
            close(closed);
            vexa::hold_standard_handles();
            int code = 0;
            if (fcntl(closed, F_GETFD) < 0) code = 1;               // not held
            if (code == 0 && write(closed, "x", 1) != -1) code = 2; // took a write
            if (code == 0 && errno != EBADF) code = 3;              // another refusal
            const int next = open("/dev/null", O_RDONLY);
            if (code == 0 && next <= 2) code = 4; // a gap left open
            (void)spare;
            _exit(code);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
}

} // namespace
