// macOS's UDP has no segmentation offload options.
#ifndef TAVRIN_MACOS_SHIM_NETINET_UDP_H
#define TAVRIN_MACOS_SHIM_NETINET_UDP_H
#include_next <netinet/udp.h>
#undef UDP_SEGMENT
#undef UDP_GRO
#undef UDP_CORK
#undef UDP_ENCAP
#endif
