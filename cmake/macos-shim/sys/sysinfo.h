// macOS has no <sys/sysinfo.h>: Linux-only code lives in a *_linux unit.
#error "<sys/sysinfo.h> is Linux-only; macOS has no such header"
