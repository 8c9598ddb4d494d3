// macOS has no <sys/epoll.h>: Linux-only code lives in a *_linux unit.
#error "<sys/epoll.h> is Linux-only; macOS has no such header"
