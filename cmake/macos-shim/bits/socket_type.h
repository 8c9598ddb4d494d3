// The socket types, without Linux's SOCK_NONBLOCK and SOCK_CLOEXEC flags, which macOS lacks
// (set them with fcntl). The values are xnu's and Linux's alike.
#ifndef _SYS_SOCKET_H
#error "Never include <bits/socket_type.h> directly; use <sys/socket.h> instead."
#endif
enum __socket_type {
  SOCK_STREAM = 1,
#define SOCK_STREAM SOCK_STREAM
  SOCK_DGRAM = 2,
#define SOCK_DGRAM SOCK_DGRAM
  SOCK_RAW = 3,
#define SOCK_RAW SOCK_RAW
  SOCK_RDM = 4,
#define SOCK_RDM SOCK_RDM
  SOCK_SEQPACKET = 5
#define SOCK_SEQPACKET SOCK_SEQPACKET
};
