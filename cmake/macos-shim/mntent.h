// macOS has no <mntent.h>: Linux-only code lives in a *_linux unit.
#error "<mntent.h> is Linux-only; macOS has no such header"
