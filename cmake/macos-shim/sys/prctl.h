// macOS has no <sys/prctl.h>: Linux-only code lives in a *_linux unit.
#error "<sys/prctl.h> is Linux-only; macOS has no such header"
