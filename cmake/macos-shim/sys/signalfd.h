// macOS has no <sys/signalfd.h>: Linux-only code lives in a *_linux unit.
#error "<sys/signalfd.h> is Linux-only; macOS has no such header"
