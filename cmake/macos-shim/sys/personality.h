// macOS has no <sys/personality.h>: Linux-only code lives in a *_linux unit.
#error "<sys/personality.h> is Linux-only; macOS has no such header"
