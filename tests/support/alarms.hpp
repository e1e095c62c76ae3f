#pragma once
// SIGALRM every few milliseconds while the object lives: a signal handler that runs in the middle
// of a wait, as in a program that handles signals of its own or is stopped and continued.

#include <signal.h>
#include <sys/time.h>

namespace vexa_test {

inline volatile sig_atomic_t alarm_count = 0;

class alarm_ticker {
public:
    explicit alarm_ticker(long every_us) {
        alarm_count = 0;
        struct sigaction sa {};
        sa.sa_handler = [](int) { alarm_count = alarm_count + 1; };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: the interrupted call sees EINTR
        itimerval every{};
        every.it_interval.tv_usec = every_us;
        every.it_value.tv_usec = every_us;
        armed_ = ::sigaction(SIGALRM, &sa, &old_) == 0 && ::setitimer(ITIMER_REAL, &every, nullptr) == 0;
    }
    alarm_ticker(const alarm_ticker&) = delete;
    alarm_ticker& operator=(const alarm_ticker&) = delete;
    ~alarm_ticker() { stop(); }

    bool armed() const { return armed_; }

    // The number of alarms taken; no more come after this.
    int stop() {
        if (!stopped_) {
            const itimerval off{};
            ::setitimer(ITIMER_REAL, &off, nullptr);
            ::sigaction(SIGALRM, &old_, nullptr);
            stopped_ = true;
        }
        return alarm_count;
    }

private:
    struct sigaction old_ {};
    bool armed_ = false;
    bool stopped_ = false;
};

} // namespace vexa_test
