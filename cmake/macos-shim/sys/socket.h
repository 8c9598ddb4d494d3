// <sys/socket.h> as macOS has it: AF_SYSTEM and SO_NOSIGPIPE (xnu's bsd/sys/socket.h); none of
// Linux's own options, flags and calls.
#ifndef TAVRIN_MACOS_SHIM_SYS_SOCKET_H
#define TAVRIN_MACOS_SHIM_SYS_SOCKET_H
#include_next <sys/socket.h>

#define AF_SYSTEM 32
#define PF_SYSTEM AF_SYSTEM
#define SO_NOSIGPIPE 0x1022

#undef SO_MARK
#undef SO_RCVBUFFORCE
#undef SO_SNDBUFFORCE
#undef SO_ATTACH_FILTER
#undef SO_DETACH_FILTER
#undef SO_BINDTODEVICE
#undef SO_BUSY_POLL
#undef SO_ZEROCOPY
#undef SOL_UDP
#undef SOL_IP
#undef SOL_TCP
#undef MSG_ZEROCOPY
#undef MSG_FASTOPEN
#undef MSG_CMSG_CLOEXEC
#undef MSG_MORE
#undef MSG_ERRQUEUE
#undef MSG_CONFIRM

// Linux's own calls: a use fails here, as on a Mac.
__BEGIN_DECLS
extern int accept4(int, __SOCKADDR_ARG, socklen_t* __restrict, int) __attribute__((unavailable("Linux only: accept, then fcntl for O_NONBLOCK and FD_CLOEXEC")));
extern int recvmmsg(int, struct mmsghdr*, unsigned int, int, struct timespec*) __attribute__((unavailable("Linux only: recvmsg")));
extern int sendmmsg(int, struct mmsghdr*, unsigned int, int) __attribute__((unavailable("Linux only: sendmsg")));
__END_DECLS
#endif
