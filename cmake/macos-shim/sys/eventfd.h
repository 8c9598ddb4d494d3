// macOS has no <sys/eventfd.h>: Linux-only code lives in a *_linux unit.
#error "<sys/eventfd.h> is Linux-only; macOS has no such header"
