// The system socket domain, as xnu's bsd/sys/sys_domain.h declares it.
#ifndef TAVRIN_MACOS_SHIM_SYS_SYS_DOMAIN_H
#define TAVRIN_MACOS_SHIM_SYS_SYS_DOMAIN_H
#include <sys/socket.h>

#define SYSPROTO_EVENT 1
#define SYSPROTO_CONTROL 2
#define AF_SYS_CONTROL 2
#endif
