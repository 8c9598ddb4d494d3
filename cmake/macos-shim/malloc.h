// macOS has no <malloc.h>: Linux-only code lives in a *_linux unit.
#error "<malloc.h> is Linux-only; macOS has no such header"
