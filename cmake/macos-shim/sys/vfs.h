// macOS has no <sys/vfs.h>: Linux-only code lives in a *_linux unit.
#error "<sys/vfs.h> is Linux-only; macOS has no such header"
