// macOS has no <sys/capability.h>: Linux-only code lives in a *_linux unit.
#error "<sys/capability.h> is Linux-only; macOS has no such header"
