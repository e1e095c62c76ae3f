// deny_call [-u ID] CALL... -- PROGRAM [ARGUMENTS]: runs PROGRAM with the named system calls
// refused (EPERM, by a seccomp filter that it inherits), as user and group ID if given. Makes
// the calls fail for real that a test cannot make fail otherwise (capset, setresuid). Run as
// root: the filter is set up while the process still may, and the user is changed through
// setregid/setreuid, so that setresuid can be among the refused calls.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#else
#error "deny_call knows the system call numbers of x86-64 and aarch64 only"
#endif

struct named_call {
    const char* name;
    long number;
};

const named_call calls[] = {
        {"capset", SYS_capset},
        {"setresuid", SYS_setresuid},
};

int usage() {
    std::fprintf(stderr, "usage: deny_call [-u ID] CALL... -- PROGRAM [ARGUMENTS]\n");
    return 125;
}

} // namespace

int main(int argc, char** argv) {
    long id = -1;
    std::vector<long> denied;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "-u") == 0) {
        id = std::strtol(argv[i + 1], nullptr, 10);
        i += 2;
    }
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        bool known = false;
        for (const auto& c : calls) {
            if (std::strcmp(argv[i], c.name) == 0) {
                denied.push_back(c.number);
                known = true;
            }
        }
        if (!known) {
            std::fprintf(stderr, "deny_call: unknown call %s\n", argv[i]);
            return 125;
        }
    }
    if (i + 1 >= argc || denied.empty()) return usage();
    char** program = argv + i + 1;

    // Other architectures' calls pass; for this one, each denied number gets EPERM.
    std::vector<sock_filter> filter = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (long number : denied) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{};
    prog.len = static_cast<unsigned short>(filter.size());
    prog.filter = filter.data();
    // Without no_new_privs, so that a set-user-id program still gains its owner: only root may.
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
        std::perror("deny_call: seccomp");
        return 126;
    }
    if (id >= 0) {
        const auto u = static_cast<uid_t>(id);
        const auto g = static_cast<gid_t>(id);
        if (setgroups(0, nullptr) != 0 || setregid(g, g) != 0 || setreuid(u, u) != 0) {
            std::perror("deny_call: changing the user");
            return 126;
        }
    }
    execv(program[0], program);
    std::perror("deny_call: exec");
    return 127;
}
