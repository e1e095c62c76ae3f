#pragma once
// A private /etc/hosts (and /etc/host.conf, and where given /etc/resolv.conf and /etc/gai.conf,
// the order the resolver sorts addresses in) for one program run:
// the files in a scratch directory, bind-mounted over the system's in a mount namespace of the
// program's own, which goes with it.

#include "support/process.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa_test {

class private_hosts {
public:
    // hosts: the whole file, lines as in /etc/hosts; resolv: the whole resolv.conf, or empty to
    // keep the system's. With a resolv.conf, names are asked of its servers after /etc/hosts, also
    // in a test's namespace, which looks them up in /etc/hosts alone (netns).
    explicit private_hosts(const std::string& hosts, const std::string& resolv = std::string(),
                           const std::string& gai = std::string())
            : resolv_(!resolv.empty()), gai_(!gai.empty()) {
        char name[] = "/tmp/vexa-hosts-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = name;
        std::ofstream(hosts_path()) << hosts;
        // Every line of /etc/hosts for a name, not only the first.
        std::ofstream(conf_path()) << "multi on\n";
        if (gai_) std::ofstream(gai_path()) << gai;
        if (resolv_) {
            std::ofstream(resolv_path()) << resolv;
            std::ofstream(nsswitch_path()) << "hosts: files dns\n";
        }
    }
    private_hosts(const private_hosts&) = delete;
    private_hosts& operator=(const private_hosts&) = delete;
    ~private_hosts() { sh("rm -rf '" + dir_ + "'"); }

    std::string hosts_path() const { return dir_ + "/hosts"; }
    std::string conf_path() const { return dir_ + "/host.conf"; }
    std::string resolv_path() const { return dir_ + "/resolv.conf"; }
    std::string nsswitch_path() const { return dir_ + "/nsswitch.conf"; }
    std::string gai_path() const { return dir_ + "/gai.conf"; }

    // The command line that runs program (its argv) with these files in place.
    std::vector<std::string> wrap(const std::vector<std::string>& program) const {
        const std::string mount_and_run =
                "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/host.conf && shift 2 && " +
                std::string(resolv_ ? "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" "
                                      "/etc/nsswitch.conf && shift 2 && "
                                    : "") +
                std::string(gai_ ? "mount --bind \"$1\" /etc/gai.conf && shift && " : "") + "exec \"$@\"";
        std::vector<std::string> argv{"unshare",     "--mount", "--propagation", "private",  "sh", "-c",
                                      mount_and_run, "sh",      hosts_path(),    conf_path()};
        if (resolv_) argv.insert(argv.end(), {resolv_path(), nsswitch_path()});
        if (gai_) argv.push_back(gai_path());
        argv.insert(argv.end(), program.begin(), program.end());
        return argv;
    }

private:
    bool resolv_;
    bool gai_;
    std::string dir_;
};

} // namespace vexa_test
