// macOS has no <sys/sendfile.h>: Linux-only code lives in a *_linux unit.
#error "<sys/sendfile.h> is Linux-only; macOS has no such header"
