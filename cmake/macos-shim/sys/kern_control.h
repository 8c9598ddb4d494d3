// Kernel control sockets, as xnu's bsd/sys/kern_control.h declares them for user space.
#ifndef TAVRIN_MACOS_SHIM_SYS_KERN_CONTROL_H
#define TAVRIN_MACOS_SHIM_SYS_KERN_CONTROL_H
#include <sys/ioctl.h>
#include <sys/types.h>

#define KEV_CTL_SUBCLASS 2
#define MAX_KCTL_NAME 96

struct ctl_info {
  u_int32_t ctl_id;
  char ctl_name[MAX_KCTL_NAME];
};

struct sockaddr_ctl {
  u_char sc_len;
  u_char sc_family;
  u_int16_t ss_sysaddr;
  u_int32_t sc_id;
  u_int32_t sc_unit;
  u_int32_t sc_reserved[5];
};

// _IOWR('N', 3, struct ctl_info)
#define CTLIOCGINFO 0xc0644e03UL
#endif
