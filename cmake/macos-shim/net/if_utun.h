// The utun control, as xnu's bsd/net/if_utun.h declares it.
#ifndef TAVRIN_MACOS_SHIM_NET_IF_UTUN_H
#define TAVRIN_MACOS_SHIM_NET_IF_UTUN_H
#include <sys/kern_control.h>

#define UTUN_CONTROL_NAME "com.apple.net.utun_control"
#define UTUN_OPT_FLAGS 1
#define UTUN_OPT_IFNAME 2
#endif
