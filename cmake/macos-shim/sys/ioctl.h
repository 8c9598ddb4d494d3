// macOS's interface MTU requests (xnu's bsd/sys/sockio.h): _IOWR('i', 51, struct ifreq) and
// _IOW('i', 52, struct ifreq), with its 32-byte ifreq.
#ifndef TAVRIN_MACOS_SHIM_SYS_IOCTL_H
#define TAVRIN_MACOS_SHIM_SYS_IOCTL_H
#include_next <sys/ioctl.h>
#undef SIOCGIFMTU
#undef SIOCSIFMTU
#define SIOCGIFMTU 0xc0206933UL
#define SIOCSIFMTU 0x80206934UL
#endif
