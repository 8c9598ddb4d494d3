// macOS has no <pty.h>: Linux-only code lives in a *_linux unit.
#error "<pty.h> is Linux-only; macOS has no such header"
