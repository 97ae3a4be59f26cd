/*
 * Installs a seccomp filter under which renameat2 with non-zero flags fails with EINVAL, while
 * other system calls pass. A process cannot take such a filter off again and its children inherit
 * it, hence the use in a forked child.
 */
#include "support/RenameFlagsRefused.h"

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace idxtest {

bool canRefuseRenameFlags() {
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

bool refuseRenameFlags() {
    if (!canRefuseRenameFlags()) return false;
    // Jump offsets count the instructions skipped: another architecture reaches the first ALLOW,
    // another call number skips 3 to the last ALLOW, and flags of 0 skip 1, past the EINVAL.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(code)), code};
    // The order matters: without CAP_SYS_ADMIN the kernel takes a filter only once no_new_privs is
    // set.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace idxtest
