// macOS has no <sys/statfs.h>: Linux-only code lives in a *_linux unit.
#error "<sys/statfs.h> is Linux-only; macOS has no such header"
