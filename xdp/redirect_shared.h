/* What the XDP program (xdp/redirect.bpf.c) and the server that loads it (xdp/program.cpp)
 * share: the layout of its configuration entry and the places of its counters. Plain C, as
 * both compilers read it. */
#ifndef CIRCLE_XDP_REDIRECT_SHARED_H
#define CIRCLE_XDP_REDIRECT_SHARED_H

#include <linux/types.h>

/* The most receive queues the program hands datagrams to: one AF_XDP socket each. */
#define CIRCLE_XDP_MOST_QUEUES 256

/* The counters, one per CPU each: the server's datagrams passed to the kernel, by why. */
#define CIRCLE_XDP_PASSED_FRAGMENT 0 /* an IPv4 fragment or an IPv6 fragment header */
#define CIRCLE_XDP_PASSED_OPTIONS 1  /* IPv4 options or IPv6 extension headers */
#define CIRCLE_XDP_PASSED_OVERSIZE 2 /* a frame larger than a socket's frame takes */
#define CIRCLE_XDP_COUNTERS 3

/* Which datagrams are the server's; addresses and the port in network byte order. */
struct circle_xdp_config {
  __u32 ipv4;
  __u8 ipv6[16];
  __u32 most_frame_bytes;
  __u16 port;
  __u8 take_ipv4; /* IPv4 datagrams are the server's: it listens on IPv4, or on IPv6's "::" */
  __u8 take_ipv6;
  __u8 any_ipv4; /* to any address of the family: the server listens on a wildcard */
  __u8 any_ipv6;
  __u8 padding[2];
};

#endif
