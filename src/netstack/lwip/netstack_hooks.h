/* The functions lwIP calls back into our glue (src/netstack/), with C linkage. */
#ifndef TAVRIN_NETSTACK_HOOKS_H
#define TAVRIN_NETSTACK_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct netif;
struct ip4_addr; /* ip_addr_t and ip4_addr_t: the stack is built for IPv4 only */
struct tcp_pcb;
struct tcp_hdr;

/* The system's secure random source. */
uint32_t tavrin_netstack_random(void);

/* The interface a packet from src leaves through: the one that owns src, never one chosen by
 * destination. During input that is the interface the packet came in on (two interfaces may
 * share an address); otherwise the one interface with that address. When no interface owns
 * src the packet goes nowhere. src is NULL when lwIP routes by destination alone, which our
 * pcbs never ask for: then there is no route. */
struct netif* tavrin_netstack_route_src(const struct ip4_addr* src, const struct ip4_addr* dest);

/* RFC 6528 initial sequence numbers: a 4 microsecond clock plus a keyed hash of the
 * connection's addresses and ports. */
uint32_t tavrin_netstack_isn(const struct ip4_addr* local_ip, uint16_t local_port,
                             const struct ip4_addr* remote_ip, uint16_t remote_port);

/* Whether a segment for an existing connection goes on into lwIP (0) or is dropped (-1).
 * hdr's sequence number is in host order by then. A segment half the sequence space away
 * from what the connection expects next wraps lwIP's window comparisons round and makes it
 * trim the segment by more than its length, which it asserts against: such a segment can
 * only be forged, and is dropped here. */
signed char tavrin_netstack_tcp_in(const struct tcp_pcb* pcb, const struct tcp_hdr* hdr);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_NETSTACK_HOOKS_H */
