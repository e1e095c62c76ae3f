#pragma once

// Why a pair gave no sample: its cause and the detail that goes with it, one record that the -v
// and closing lines (text()) and the JSON events (cause_name()) both render.

#include <sstream>
#include <string>

namespace pairgap {

enum class loss_cause {
    none, // the pair gave a sample
    no_reply,
    send_failed,
    receive_failed,
    icmp_error,
    negative_interval,
    single_request,
    stopped,
    not_sent
};

// Seconds in the stream's default notation, as the "sleeping" line writes them: 10, 0.5.
inline std::string seconds_text(double s) {
    std::ostringstream text;
    text << s;
    return text.str();
}

struct pair_loss {
    loss_cause cause = loss_cause::none;
    // send_failed, receive_failed: the system's text (empty: a receive gave no data and no code);
    // icmp_error: the error's name.
    std::string error;
    std::string router; // icmp_error: who sent it
    // no_reply: the replies that came of the requests sent, within timeout seconds.
    int replies = 0;
    int requests = 0;
    double timeout = 0;

    bool lost() const { return cause != loss_cause::none; }

    // As a line says it: "no reply within 10 s", "send failed: Permission denied"; empty for none.
    std::string text() const {
        switch (cause) {
        case loss_cause::none:
            return std::string();
        case loss_cause::no_reply: {
            const std::string within = " within " + seconds_text(timeout) + " s";
            if (replies == 0) return "no reply" + within;
            return std::to_string(replies) + " of " + std::to_string(requests) + " replies" + within;
        }
        case loss_cause::send_failed:
            return "send failed: " + error;
        case loss_cause::receive_failed:
            return error.empty() ? "receive failed" : "receive failed: " + error;
        case loss_cause::icmp_error:
            return error + " from " + router;
        case loss_cause::negative_interval:
            return "negative interval";
        case loss_cause::single_request:
            return "a single request";
        case loss_cause::stopped:
            return "stopped by a signal";
        case loss_cause::not_sent:
            return "not sent";
        }
        return std::string();
    }
};

// The key under which the JSON names a cause and the report counts its pairs.
inline const char* cause_name(loss_cause c) {
    switch (c) {
    case loss_cause::none:
        return "";
    case loss_cause::no_reply:
        return "no reply";
    case loss_cause::send_failed:
        return "send failed";
    case loss_cause::receive_failed:
        return "receive failed";
    case loss_cause::icmp_error:
        return "icmp error";
    case loss_cause::negative_interval:
        return "negative interval";
    case loss_cause::single_request:
        return "single request";
    case loss_cause::stopped:
        return "stopped";
    case loss_cause::not_sent:
        return "not sent";
    }
    return "";
}

// The records, one way to make each.
inline pair_loss lost(loss_cause cause) {
    pair_loss l;
    l.cause = cause;
    return l;
}
inline pair_loss no_reply_loss(int replies, int requests, double timeout) {
    pair_loss l = lost(loss_cause::no_reply);
    l.replies = replies;
    l.requests = requests;
    l.timeout = timeout;
    return l;
}
inline pair_loss send_failed_loss(const std::string& error_text) {
    pair_loss l = lost(loss_cause::send_failed);
    l.error = error_text;
    return l;
}
inline pair_loss receive_failed_loss(const std::string& error_text) {
    pair_loss l = lost(loss_cause::receive_failed);
    l.error = error_text;
    return l;
}
inline pair_loss router_error_loss(const std::string& error, const std::string& router) {
    pair_loss l = lost(loss_cause::icmp_error);
    l.error = error;
    l.router = router;
    return l;
}

} // namespace pairgap
