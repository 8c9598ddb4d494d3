// macOS has no <sys/fsuid.h>: Linux-only code lives in a *_linux unit.
#error "<sys/fsuid.h> is Linux-only; macOS has no such header"
