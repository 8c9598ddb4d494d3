// macOS has no <sys/timerfd.h>: Linux-only code lives in a *_linux unit.
#error "<sys/timerfd.h> is Linux-only; macOS has no such header"
