// macOS has no <sys/inotify.h>: Linux-only code lives in a *_linux unit.
#error "<sys/inotify.h> is Linux-only; macOS has no such header"
