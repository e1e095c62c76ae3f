#pragma once
// Runs a wait in a forked child that is stopped (SIGSTOP) and continued (SIGCONT) in the middle of
// it, as a user's Ctrl-Z and fg would, and tells how long the wait lasted on the monotonic clock.

#include <chrono>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vexa_test {

// The seconds the child's wait took, or a negative value when the child could not be run. The
// child is stopped stop_after seconds into the wait, for stopped_for seconds.
template<class Wait>
double seconds_waited_across_a_stop(Wait wait, double stop_after, double stopped_for) {
    int ready[2], done[2];
    if (::pipe(ready) != 0) return -1;
    if (::pipe(done) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(done[0]);
        const auto begin = std::chrono::steady_clock::now();
        const char go = 'r';
        if (::write(ready[1], &go, 1) != 1) ::_exit(1);
        wait();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const std::string text = std::to_string(took);
        const ssize_t ignored = ::write(done[1], text.data(), text.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[1]);
    double took = -1;
    char byte = 0;
    if (child > 0 && ::read(ready[0], &byte, 1) == 1) {
        std::this_thread::sleep_for(std::chrono::duration<double>(stop_after));
        ::kill(child, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::duration<double>(stopped_for));
        ::kill(child, SIGCONT);
        // Blocks until the child has written its figure or ended.
        char text[64] = {};
        const ssize_t n = ::read(done[0], text, sizeof text - 1);
        if (n > 0) took = std::stod(std::string(text, static_cast<std::size_t>(n)));
    }
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::close(ready[0]);
    ::close(done[0]);
    return took;
}

} // namespace vexa_test
