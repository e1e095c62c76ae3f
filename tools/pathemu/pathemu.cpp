// pathemu: a long path for tests and benchmarks. It joins a TUN device in each of two network
// namespaces and forwards IP packets between them both ways, each direction through a drop-tail
// queue, a serializer at a fixed rate and a delay line of a fixed one-way delay.
//
//   pathemu -r RATE -d DELAY_MS -q LIMIT [-b PERIOD_MS] [-j JITTER_MS] NS_A DEV_A NS_B DEV_B
//
// RATE in bit/s with an optional k, M or G (powers of 1000), counted over whole IP datagrams.
// LIMIT is the queue before the serializer: bytes, or packets with a trailing p. A namespace is a
// name under /run/netns or a path. Devices that do not exist are made (and go with the process).
// -b delivers in batches, as a wireless or cable link does: what has come through the delay line
// is held and written together every PERIOD_MS (on multiples of it from the start). -j adds to
// each packet's delay a random share of JITTER_MS (uniform), keeping the order: a packet never
// leaves before the one ahead of it. Neither changes the sustained rate.
// Prints "ready" on stdout once both devices are attached; SIGTERM or SIGINT ends it with a line
// of counters on stderr and status 0.
//
// Not part of the library and not installed: it may use the system directly.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t slot_size = 2048; // a TUN MTU up to 2000 fits; larger reads are dropped
constexpr int read_batch = 256;         // packets read per device and wake-up
// A wake-up comes late: tens of microseconds after a long wait, and on a virtual machine whose
// idle CPUs halt until the host runs them again, 12 to 36 us after a short one, for seconds at a
// time (the second packet of a pair left 132-141 us after the first for 120). So the last spin_ns
// before a packet is due are spent polling without a time-out, and a longer wait sleeps half the
// time left, or down to spin_ns, whichever is less (a long sleep wakes later still).
constexpr std::int64_t spin_ns = 300000;
// Polling at the lowest real-time priority keeps the CPU's own kernel threads (the work that
// removing a namespace waits for on every CPU) off it; under dense traffic, where packets are
// due less than spin_ns apart, a wait after this long without blocking is slept whole. Longer
// than a train of 64 full-size packets at 40 Mbit/s, the slowest rate that packs them so close.
constexpr std::int64_t spin_limit_ns = 50000000;
// After an idle spell the kernel's first pass through the device's receive path runs cold and
// stamps the packet 5-15 us after the write began (1 us when warm), so a datagram goes through it
// just before. One the device itself discards (IP version 0) warms only the copy: after 100 ms
// idle the first packet was still stamped 1-2 us later than the next, and pairs came 2.5 us
// short of 120 (+2% at 100 Mbit/s). So it is an IPv4 header the far side's IP drops on its
// checksum, before any protocol (and any reply) sees it: a capture on the device sees it too, as
// protocol 253 between 0.0.0.0 and 0.0.0.0, which a filter on a protocol or an address leaves out.
constexpr std::int64_t idle_ns = 1000000;
constexpr std::int64_t warm_ahead_ns = 40000;

volatile sig_atomic_t stop_signal = 0;
void on_stop(int sig) {
    stop_signal = sig;
}

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "pathemu: %s\n", what.c_str());
    std::exit(2);
}

[[noreturn]] void fail_errno(const std::string& what) {
    fail(what + ": " + std::strerror(errno));
}

// Into d, a datagram of len bytes (20 at least) that warms the far side's receive path and goes
// no further: an IPv4 header of protocol 253 (kept for experiments) whose checksum is wrong.
void warming_datagram(std::vector<unsigned char>& d, std::size_t len) {
    std::fill(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(len), 0);
    d[0] = 0x45; // version 4, a 20-byte header
    d[2] = static_cast<unsigned char>(len >> 8);
    d[3] = static_cast<unsigned char>(len & 0xff);
    d[8] = 1;   // time to live
    d[9] = 253; // protocol
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    // The right checksum is ~sum; sum itself would pass only where it is 0xffff, which these
    // fields (0x46fd and a length up to 2048) never add up to.
    d[10] = static_cast<unsigned char>(sum >> 8);
    d[11] = static_cast<unsigned char>(sum & 0xff);
}

// One direction: packets wait in the queue until the serializer has sent them at the rate, then
// travel the delay. Both stages keep the arrival order, so one ring of slots holds them all.
class direction {
public:
    struct shape {
        std::int64_t batch_ns = 0;  // deliveries only on multiples of it, 0: as each comes due
        std::int64_t jitter_ns = 0; // most added to a packet's delay
        std::int64_t epoch = 0;     // where the batch periods count from
        unsigned seed = 1;
    };

    direction(double rate_bps, std::int64_t delay_ns, std::uint64_t limit, bool limit_in_packets,
              std::size_t slots, const shape& s)
            : rate_bps_(rate_bps), delay_ns_(delay_ns), limit_(limit), packets_(limit_in_packets),
              data_(slots * slot_size), meta_(slots), shape_(s), random_(s.seed) {}

    // A free slot to read the next packet into, or null when the ring is full.
    unsigned char* slot() { return count_ == meta_.size() ? nullptr : &data_[tail_ * slot_size]; }

    // Takes the packet read into slot() at time t, or drops it at the tail of a full queue.
    void arrive(std::size_t len, std::int64_t t) {
        while (serial_ != tail_ && meta_[serial_].sent <= t) {
            queued_bytes_ -= meta_[serial_].len;
            --queued_packets_;
            serial_ = (serial_ + 1) % meta_.size();
        }
        const bool full = packets_ ? queued_packets_ + 1 > limit_ : queued_bytes_ + len > limit_;
        if (full) {
            ++dropped_;
            return;
        }
        // The serializer starts on this packet when it is done with the one before, or now.
        const std::int64_t start = busy_until_ > t ? busy_until_ : t;
        const auto send_ns = static_cast<std::int64_t>(static_cast<double>(len) * 8e9 / rate_bps_);
        busy_until_ = start + send_ns;
        meta_[tail_] = {len, busy_until_, leaves(busy_until_ + delay_ns_)};
        tail_ = (tail_ + 1) % meta_.size();
        ++count_;
        queued_bytes_ += len;
        ++queued_packets_;
    }

    void no_slot() { ++dropped_; }

    // When a packet through the delay line at due is written: later by its jitter, never before
    // the one ahead of it (one ring keeps the order), and at the next batch's end where batched.
    std::int64_t leaves(std::int64_t due) {
        if (shape_.jitter_ns > 0)
            due += std::uniform_int_distribution<std::int64_t>(0, shape_.jitter_ns)(random_);
        if (due < last_due_) due = last_due_;
        if (shape_.batch_ns > 0) {
            const std::int64_t into = (due - shape_.epoch) % shape_.batch_ns;
            if (into != 0) due += shape_.batch_ns - into;
        }
        last_due_ = due;
        return due;
    }

    // Writes every packet whose time has come to the other device; the earliest time still to come,
    // or -1 when the ring is empty.
    std::int64_t deliver(int out_fd, std::int64_t t) {
        if (count_ > 0 && !warmed_ && t - last_write_ > idle_ns && meta_[head_].due - t < warm_ahead_ns) {
            const std::size_t len = std::max<std::size_t>(meta_[head_].len, 20);
            warming_datagram(warm_, len);
            (void)!write(out_fd, warm_.data(), len);
            warmed_ = true;
        }
        while (count_ > 0 && meta_[head_].due <= t) {
            const ssize_t n = write(out_fd, &data_[head_ * slot_size], meta_[head_].len);
            last_write_ = t;
            warmed_ = false;
            if (n == static_cast<ssize_t>(meta_[head_].len)) {
                ++delivered_;
                delivered_bytes_ += meta_[head_].len;
            } else {
                ++write_failed_;
            }
            if (head_ == serial_) {
                // Sent by now in any case: due comes after sent.
                queued_bytes_ -= meta_[head_].len;
                --queued_packets_;
                serial_ = (serial_ + 1) % meta_.size();
            }
            head_ = (head_ + 1) % meta_.size();
            --count_;
        }
        return count_ > 0 ? meta_[head_].due : -1;
    }

    std::string counters() const {
        char line[160];
        std::snprintf(line, sizeof line,
                      "delivered %" PRIu64 " (%" PRIu64 " bytes) dropped %" PRIu64 " write-failed %" PRIu64,
                      delivered_, delivered_bytes_, dropped_, write_failed_);
        return line;
    }

private:
    struct packet {
        std::size_t len;
        std::int64_t sent; // the serializer is done with it
        std::int64_t due;  // it leaves the delay line
    };

    double rate_bps_;
    std::int64_t delay_ns_;
    std::uint64_t limit_;
    bool packets_;
    std::vector<unsigned char> data_;
    std::vector<packet> meta_;
    shape shape_;
    std::mt19937_64 random_;
    std::int64_t last_due_ = 0;
    std::size_t head_ = 0;   // oldest packet, next to deliver
    std::size_t serial_ = 0; // oldest packet the serializer has not finished
    std::size_t tail_ = 0;   // next free slot
    std::size_t count_ = 0;
    std::int64_t last_write_ = 0;
    bool warmed_ = false;
    std::vector<unsigned char> warm_ = std::vector<unsigned char>(slot_size);
    std::uint64_t queued_bytes_ = 0;
    std::uint64_t queued_packets_ = 0;
    std::int64_t busy_until_ = 0;
    std::uint64_t delivered_ = 0, delivered_bytes_ = 0, dropped_ = 0, write_failed_ = 0;
};

// Attaches to (or makes) TUN device dev in the namespace, and comes back to ours.
int open_tun(const std::string& ns, const std::string& dev) {
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) fail_errno("open /proc/self/ns/net");
    const std::string path = ns.find('/') == std::string::npos ? "/run/netns/" + ns : ns;
    const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) fail_errno("open " + path);
    if (setns(target, CLONE_NEWNET) != 0) fail_errno("setns " + path);
    close(target);
    // The device belongs to the namespace the descriptor is opened in.
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail_errno("open /dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (dev.size() >= IFNAMSIZ) fail("device name too long: " + dev);
    std::memcpy(ifr.ifr_name, dev.c_str(), dev.size());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) fail_errno("TUNSETIFF " + dev + " in " + ns);
    if (setns(home, CLONE_NEWNET) != 0) fail_errno("setns back");
    close(home);
    return fd;
}

double parse_rate(const char* text) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text) fail(std::string("bad rate: ") + text);
    if (*end == 'k')
        v *= 1e3, ++end;
    else if (*end == 'M')
        v *= 1e6, ++end;
    else if (*end == 'G')
        v *= 1e9, ++end;
    if (*end != '\0' || !(v > 0)) fail(std::string("bad rate: ") + text);
    return v;
}

void usage() {
    fail("usage: pathemu -r RATE -d DELAY_MS -q LIMIT[p] [-b PERIOD_MS] [-j JITTER_MS] NS_A DEV_A NS_B "
         "DEV_B");
}

// What the command line asks for.
struct path_options {
    double rate = 0, delay_ms = -1, batch_ms = 0, jitter_ms = 0;
    std::uint64_t limit = 0;
    bool limit_in_packets = false;
    std::vector<std::string> places; // NS_A DEV_A NS_B DEV_B
};

// The value v of option a (one of -r -d -q -b -j) into o, or the end with the line that says why.
void take_value(path_options& o, const std::string& a, const char* v) {
    char* end = nullptr;
    if (a == "-r") {
        o.rate = parse_rate(v);
    } else if (a == "-d") {
        o.delay_ms = std::strtod(v, &end);
        if (end == v || *end != '\0' || o.delay_ms < 0) fail(std::string("bad delay: ") + v);
    } else if (a == "-b" || a == "-j") {
        double& ms = a == "-b" ? o.batch_ms : o.jitter_ms;
        ms = std::strtod(v, &end);
        if (end == v || *end != '\0' || !(ms > 0) || ms > 10000)
            fail(std::string(a == "-b" ? "bad batch period: " : "bad jitter: ") + v);
    } else {
        o.limit = std::strtoull(v, &end, 10);
        o.limit_in_packets = *end == 'p';
        if (end == v || *(end + (o.limit_in_packets ? 1 : 0)) != '\0' || o.limit == 0)
            fail(std::string("bad queue limit: ") + v);
    }
}

path_options parse_options(int argc, char** argv) {
    path_options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "-r" || a == "-d" || a == "-q" || a == "-b" || a == "-j") && i + 1 < argc)
            take_value(o, a, argv[++i]);
        else if (!a.empty() && a[0] == '-')
            usage();
        else
            o.places.push_back(a);
    }
    if (o.rate <= 0 || o.delay_ms < 0 || o.limit == 0 || o.places.size() != 4) usage();
    return o;
}

// Slots for everything that can be on the way at once: the queue and one delay of the rate,
// counted in full-size packets, twice over for the small ones (acknowledgements) beside them.
std::size_t slots_for(const path_options& o) {
    const double line_bytes = o.rate / 8 * (o.delay_ms + o.batch_ms + o.jitter_ms) / 1000;
    const double queue_bytes =
            o.limit_in_packets ? static_cast<double>(o.limit) * 1500 : static_cast<double>(o.limit);
    return static_cast<std::size_t>(2 * (line_bytes + queue_bytes) / 1500) + 1024;
}

// Wake-ups come at the microsecond asked for, not 50 us later; and on a loaded machine the
// emulator's turn comes first: the lowest real-time priority, else the highest nice one (best
// effort: it runs as root in the tests and benchmarks). It blocks between packets and polls
// only the last 300 us before one is due, and never more than 50 ms on end, so an idle path costs
// no CPU and a busy one holds a core only while packets are due.
void run_first() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    sched_param first{};
    first.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_FIFO, &first) != 0) setpriority(PRIO_PROCESS, 0, -20);
}

// The stop signals are held back except inside ppoll, so none is lost between two waits: the
// mask for ppoll.
sigset_t hold_stop_signals() {
    sigset_t stops, during_wait;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &during_wait);
    sigdelset(&during_wait, SIGTERM);
    sigdelset(&during_wait, SIGINT);
    struct sigaction act {};
    act.sa_handler = on_stop;
    sigemptyset(&act.sa_mask);
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGINT, &act, nullptr);
    return during_wait;
}

// How long to block before the next due time: halved waits lead up to its last stretch, which
// is polled.
class due_wait {
public:
    // Into wait, the time to block from t for a packet due at next (below 0: none, no limit).
    timespec* until(std::int64_t next, std::int64_t t, timespec& wait) {
        if (next < 0) {
            polling_since_ = -1;
            return nullptr;
        }
        const std::int64_t until = next > t ? next - t : 0;
        std::int64_t left = 0;
        if (until > spin_ns)
            left = std::min(until / 2, until - spin_ns);
        else if (polling_since_ < 0)
            polling_since_ = t;
        else if (t - polling_since_ > spin_limit_ns)
            left = until;
        if (left > 0) polling_since_ = -1;
        wait.tv_sec = static_cast<time_t>(left / 1000000000);
        wait.tv_nsec = static_cast<long>(left % 1000000000);
        return &wait;
    }

private:
    std::int64_t polling_since_ = -1; // when the polling without a block began
};

// Up to read_batch packets queued on the device, into the way's slots; those without room or
// too large for one are counted and dropped.
void read_arrivals(int fd, direction& way, std::vector<unsigned char>& oversize) {
    for (int k = 0; k < read_batch; ++k) {
        unsigned char* into = way.slot();
        const bool room = into != nullptr;
        if (!room) into = oversize.data();
        const ssize_t n = read(fd, into, room ? slot_size : oversize.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) break;
            fail_errno("read");
        }
        if (!room || static_cast<std::size_t>(n) > slot_size || n == 0) {
            way.no_slot();
            continue;
        }
        way.arrive(static_cast<std::size_t>(n), now_ns());
    }
}

} // namespace

int main(int argc, char** argv) {
    const path_options o = parse_options(argc, argv);
    const auto delay_ns = static_cast<std::int64_t>(o.delay_ms * 1e6);
    const std::size_t slots = slots_for(o);
    run_first();

    const int fd[2] = {open_tun(o.places[0], o.places[1]), open_tun(o.places[2], o.places[3])};
    direction::shape shape;
    shape.batch_ns = static_cast<std::int64_t>(o.batch_ms * 1e6);
    shape.jitter_ns = static_cast<std::int64_t>(o.jitter_ms * 1e6);
    shape.epoch = now_ns();
    direction::shape back = shape;
    back.seed = 2; // the two ways jitter apart
    direction way[2] = {direction(o.rate, delay_ns, o.limit, o.limit_in_packets, slots, shape),
                        direction(o.rate, delay_ns, o.limit, o.limit_in_packets, slots, back)};

    const sigset_t during_wait = hold_stop_signals();
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<unsigned char> oversize(65536);
    due_wait waits;
    while (stop_signal == 0) {
        const std::int64_t t = now_ns();
        std::int64_t next = -1;
        for (int w = 0; w < 2; ++w) {
            const std::int64_t due = way[w].deliver(fd[1 - w], t);
            if (due >= 0 && (next < 0 || due < next)) next = due;
        }
        pollfd p[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
        timespec wait{};
        const int ready = ppoll(p, 2, waits.until(next, t, wait), &during_wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail_errno("ppoll");
        }
        for (int w = 0; w < 2; ++w) {
            if (!(p[w].revents & POLLIN)) {
                if (p[w].revents & (POLLERR | POLLHUP | POLLNVAL)) fail("device gone");
                continue;
            }
            read_arrivals(fd[w], way[w], oversize);
        }
    }
    std::fprintf(stderr, "pathemu: a->b %s; b->a %s\n", way[0].counters().c_str(), way[1].counters().c_str());
    close(fd[0]);
    close(fd[1]);
    return 0;
}
