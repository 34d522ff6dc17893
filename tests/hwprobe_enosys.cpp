// Preloaded into a riscv64 test program (under qemu-user): a kernel before riscv_hwprobe (Linux
// 6.4), as on boards whose vendor kernel sets AT_HWCAP's V for a vector unit of before RVV 1.0.
// The conversion asks through glibc's syscall(), which this one stands in for. Every other call
// goes straight to the kernel with the `ecall` that glibc's own syscall() makes: no lookup of
// the next definition, which would itself need locks and memory on any thread's first call.
#include <cerrno>
#include <cstdarg>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" long syscall(long number, ...) noexcept
{
    if (number == __NR_riscv_hwprobe) {
        errno = ENOSYS;
        return -1;
    }
    // Six arguments whatever the call: the kernel ignores the registers a call does not take.
    long arg[6];
    va_list args;
    va_start(args, number);
    for (long &value : arg)
        value = va_arg(args, long);
    va_end(args);
    // Bound to their registers only just before the call, with nothing in between to reuse them.
    register long a0 __asm__("a0") = arg[0];
    register long a1 __asm__("a1") = arg[1];
    register long a2 __asm__("a2") = arg[2];
    register long a3 __asm__("a3") = arg[3];
    register long a4 __asm__("a4") = arg[4];
    register long a5 __asm__("a5") = arg[5];
    register long a7 __asm__("a7") = number;
    __asm__ volatile("ecall"
                     : "+r"(a0)
                     : "r"(a1), "r"(a2), "r"(a3), "r"(a4), "r"(a5), "r"(a7)
                     : "memory");
    // The kernel's errors are -4095..-1; anything else is a result.
    if (a0 < 0 && a0 >= -4095) {
        errno = static_cast<int>(-a0);
        return -1;
    }
    return a0;
}
