#include "harness/sandbox/terminal_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace qx::sandbox {
namespace {

// The ioctl numbers of this machine's system call tables. A 64-bit process
// can still enter through the 32-bit table (int 0x80) or the x32 one, so
// each table the architecture has is listed.
#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
constexpr uint32_t kIoctl = 16;
constexpr uint32_t kIoctlX32 = 0x40000000u + 514;  // x32 shares the arch value
constexpr uint32_t kCompatArch = AUDIT_ARCH_I386;
constexpr uint32_t kCompatIoctl = 54;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr uint32_t kIoctl = 29;
constexpr uint32_t kIoctlX32 = 29;  // no such table
constexpr uint32_t kCompatArch = AUDIT_ARCH_ARM;
constexpr uint32_t kCompatIoctl = 54;
#else
#error "the terminal filter knows no system call numbers for this architecture"
#endif

// The low half of the ioctl request (the second argument).
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr uint32_t kRequestLow = offsetof(seccomp_data, args) + sizeof(uint64_t);
#else
constexpr uint32_t kRequestLow = offsetof(seccomp_data, args) + sizeof(uint64_t) + 4;
#endif

constexpr sock_filter Stmt(uint16_t code, uint32_t k) { return {code, 0, 0, k}; }
constexpr sock_filter Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
  return {code, jt, jf, k};
}

constexpr uint16_t kLoad = BPF_LD | BPF_W | BPF_ABS;
constexpr uint16_t kIfEq = BPF_JMP | BPF_JEQ | BPF_K;
constexpr uint16_t kReturn = BPF_RET | BPF_K;
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

// Jump offsets count from the next instruction.
constexpr sock_filter kProgram[] = {
    /* 0 */ Stmt(kLoad, offsetof(seccomp_data, arch)),
    /* 1 */ Jump(kIfEq, kArch, 0, 3),  // else 5
    /* 2 */ Stmt(kLoad, offsetof(seccomp_data, nr)),
    /* 3 */ Jump(kIfEq, kIoctl, 4, 0),       // 8
    /* 4 */ Jump(kIfEq, kIoctlX32, 3, 6),    // 8, else 11
    /* 5 */ Jump(kIfEq, kCompatArch, 0, 5),  // else 11
    /* 6 */ Stmt(kLoad, offsetof(seccomp_data, nr)),
    /* 7 */ Jump(kIfEq, kCompatIoctl, 0, 3),  // else 11
    /* 8 */ Stmt(kLoad, kRequestLow),
    /* 9 */ Jump(kIfEq, TIOCSTI, 2, 0),     // 12
    /* 10 */ Jump(kIfEq, TIOCLINUX, 1, 0),  // 12
    /* 11 */ Stmt(kReturn, SECCOMP_RET_ALLOW),
    /* 12 */ Stmt(kReturn, kRefuse),
};

}  // namespace

int InstallTerminalFilter() noexcept {
  sock_fprog prog = {static_cast<unsigned short>(sizeof kProgram / sizeof kProgram[0]),
                     const_cast<sock_filter*>(kProgram)};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return errno;
  return 0;
}

}  // namespace qx::sandbox
