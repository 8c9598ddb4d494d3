/* lwIP options of our user-space stack.
 *
 * The stack runs with NO_SYS=1 and the raw TCP API: there is no tcpip thread and no mailbox.
 * One process-wide mutex (the core lock) guards every lwIP call; the glue in src/netstack/
 * takes it for input (on the WireGuard device's receive thread, so a busy stack slows the
 * sender instead of dropping packets), for the timers, and for every connection operation.
 * Each connection's blocking read, write, accept and connect is a condition wait under that
 * lock, which gives full duplex, deadlines and cancellation without lwIP's netconn layer.
 */
#ifndef TAVRIN_LWIPOPTS_H
#define TAVRIN_LWIPOPTS_H

#define NO_SYS                          1
/* No lwIP timeouts: the only timers our options leave are TCP's, which src/netstack/stack.cpp
 * runs itself, so that it can skip passes over connections that need none. */
#define LWIP_TIMERS                     0
#define SYS_LIGHTWEIGHT_PROT            0
#define LWIP_NETCONN                    0
#define LWIP_SOCKET                     0
#define LWIP_NETIF_API                  0

/* Memory comes from the C library: pools would cap connections at a compile-time number and
 * touch all their pages at start-up. What a peer can make us hold is bounded per connection
 * (windows, out-of-order queue) and per listener (backlog). */
#define MEM_LIBC_MALLOC                 1
/* lwIP's TCP option parser reads an option's length byte before it checks that the byte lies
 * within the header: for a segment whose options end the packet, one byte past the packet.
 * Every block of its heap gets slack, so that read stays inside memory the block owns (and
 * the checks after it reject the option). */
#define mem_clib_malloc(size)           malloc((size) + 8)
#define MEMP_MEM_MALLOC                 1
#define MEM_ALIGNMENT                   8

/* IPv4 only, no link layer: packets come and go as bare IP through the WireGuard device. */
#define LWIP_IPV4                       1
#define LWIP_IPV6                       0
#define LWIP_ARP                        0
#define LWIP_ETHERNET                   0
#define LWIP_ICMP                       1
#define LWIP_RAW                        0
#define LWIP_UDP                        0
#define LWIP_DNS                        0
#define LWIP_DHCP                       0
#define LWIP_AUTOIP                     0
#define LWIP_IGMP                       0

/* Never a router between networks, and no fragments: reassembly buffers are something a peer
 * could make us hold, and nothing we send is larger than the interface's MTU. */
#define IP_FORWARD                      0
#define IP_REASSEMBLY                   0
#define IP_FRAG                         0
#define IP_OPTIONS_ALLOWED              0
#define IP_DEFAULT_TTL                  64
#define LWIP_BROADCAST_PING             0
#define LWIP_MULTICAST_PING             0

/* Several interfaces, each bound to its own pcbs; no default interface (see the hooks). */
#define LWIP_SINGLE_NETIF               0
#define LWIP_NETIF_LOOPBACK             0
#define LWIP_HAVE_LOOPIF                0
#define LWIP_NETIF_STATUS_CALLBACK      0
#define LWIP_NETIF_LINK_CALLBACK        0
#define LWIP_NETIF_HOSTNAME             0
#define LWIP_NETIF_TX_SINGLE_PBUF       0

#define LWIP_TCP                        1
#define LWIP_CALLBACK_API               1
#define LWIP_EVENT_API                  0
#define TCP_MSS                         1240   /* an MTU of 1280 less the IPv4 and TCP headers */
#define TCP_CALCULATE_EFF_SEND_MSS      1
/* Window scaling (RFC 7323): the receive window may reach 12 MiB, 100 ms at 1 Gbit/s, which a
 * shift of 8 announces (up to 16 MiB in steps of 256 bytes). Nothing is set aside for it: every
 * segment arrives in a pbuf of its own, allocated when it arrives (src/netstack/iface.cpp), so
 * the window only bounds what a connection may hold, in order (until the application reads
 * it) or out of order. A connection starts with 256 KiB and earns more as its reader keeps up
 * (src/netstack/tcp_conn.cpp). Peers without window scaling get 64 KiB. */
#define LWIP_WND_SCALE                  1
#define TCP_RCV_SCALE                   8
#define TCP_WND                         (12 * 1024 * 1024)
/* What the application may queue for sending, copied into segments as it writes: 1 MiB keeps
 * 200 Mbit/s in flight over 42 ms. */
#define TCP_SND_BUF                     (1024 * 1024)
#define TCP_SND_QUEUELEN                (4 * TCP_SND_BUF / TCP_MSS)
#define TCP_SNDLOWAT                    (32 * 1024)
#define TCP_SNDQUEUELOWAT               (TCP_SND_QUEUELEN / 2)
/* Out-of-order data is kept (a lost segment then costs one retransmission, not a window),
 * bounded by the window in bytes and in segments: a peer sending tiny segments cannot make
 * us hold one pbuf per byte. */
#define TCP_QUEUE_OOSEQ                 1
#define TCP_OOSEQ_MAX_BYTES             TCP_WND
#define TCP_OOSEQ_MAX_PBUFS             (TCP_WND / TCP_MSS + 16)
/* Selective acknowledgements (RFC 2018) both ways: lwIP sends them for what it holds out of
 * order; using the peer's when we send is ours (third_party/patches/lwip-0005-*). */
#define LWIP_TCP_SACK_OUT               1
#define LWIP_TCP_MAX_SACK_NUM           4
#define LWIP_TCP_TIMESTAMPS             0
#define TCP_LISTEN_BACKLOG              1
#define TCP_DEFAULT_LISTEN_BACKLOG      128
#define LWIP_TCP_KEEPALIVE              0
#define TCP_OVERSIZE                    TCP_MSS
/* Extra arguments per pcb: lwIP frees some pcbs on its own (TIME-WAIT expiry) without
 * telling the application; an argument's destroy callback does tell us. One is the
 * connection's, one the local port's (which stays in use until the pcb is freed). */
#define LWIP_TCP_PCB_NUM_EXT_ARGS       2
/* A shorter timer tick than the default 250 ms: delayed acknowledgements and the smallest
 * retransmission timeout scale with it, and peers are a few hundred microseconds away. */
#define TCP_TMR_INTERVAL                100
/* Listeners set SOF_REUSEADDR: connections left in TIME-WAIT do not block a new listener on
 * the same port, and (third_party/patches/) listeners bound to different interfaces may share
 * an address and port, since two networks can give this device the same mesh address. */
#define SO_REUSE                        1

#define CHECKSUM_GEN_IP                 1
#define CHECKSUM_GEN_TCP                1
#define CHECKSUM_GEN_ICMP               1
/* Every packet reaches the stack through WireGuard, which authenticates it whole: a packet
 * changed on the way never arrives, so the stack does not sum the payload again (Linux marks
 * packets that left a WireGuard tunnel as checked, too). Headers are still checked. */
#define CHECKSUM_CHECK_IP               1
#define CHECKSUM_CHECK_TCP              0
#define CHECKSUM_CHECK_ICMP             1
#define LWIP_CHECKSUM_ON_COPY           1
#define LWIP_CHKSUM_ALGORITHM           3

#define LWIP_STATS                      0
#define LWIP_STATS_DISPLAY              0
#define PPP_SUPPORT                     0

/* Our hooks: routing by source address, RFC 6528 initial sequence numbers, forged sequence
 * numbers dropped. */
#define LWIP_HOOK_FILENAME              "netstack_hooks.h"
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) tavrin_netstack_route_src((src), (dest))
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  tavrin_netstack_isn((local_ip), (local_port), (remote_ip), (remote_port))
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) \
  tavrin_netstack_tcp_in((pcb), (hdr))

#endif /* TAVRIN_LWIPOPTS_H */
