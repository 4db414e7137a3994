// The XDP program of the server's second door: it hands the server's own UDP datagrams (its
// listening address and port) to the AF_XDP socket of the receive queue they came in on, and
// passes every other frame to the kernel, so ARP, ICMP, other ports and other protocols keep
// working. What it cannot take as a whole datagram of the server's (a fragment, IP options or
// IPv6 extension headers, a frame over the socket's frame size) also goes to the kernel, where
// the server's socket receives it, and is counted. Built with clang's BPF target at build time;
// the server loads it from memory (xdp/program.cpp) and writes its one configuration entry
// before attaching it.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/udp.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "xdp/redirect_shared.h"

struct {
  __uint(type, BPF_MAP_TYPE_XSKMAP);
  __uint(max_entries, CIRCLE_XDP_MOST_QUEUES);
  __type(key, __u32);
  __type(value, __u32);
} circle_sockets SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct circle_xdp_config);
} circle_config SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, CIRCLE_XDP_COUNTERS);
  __type(key, __u32);
  __type(value, __u64);
} circle_counters SEC(".maps");

static __always_inline int count_and_pass(__u32 counter) {
  __u64* value = bpf_map_lookup_elem(&circle_counters, &counter);
  if (value) {
    *value += 1;
  }
  return XDP_PASS;
}

// The frame is the server's: to the socket of its queue (to the kernel should the queue have
// none, as while the server starts).
static __always_inline int take(struct xdp_md* ctx, const struct circle_xdp_config* config) {
  // The helper, not a difference of packet pointers, which the verifier allows only a
  // program loaded with CAP_PERFMON as well.
  if (bpf_xdp_get_buff_len(ctx) > config->most_frame_bytes) {
    return count_and_pass(CIRCLE_XDP_PASSED_OVERSIZE);
  }
  return bpf_redirect_map(&circle_sockets, ctx->rx_queue_index, XDP_PASS);
}

static __always_inline int ipv4(struct xdp_md* ctx, void* data, void* data_end,
                                const struct circle_xdp_config* config) {
  struct iphdr* ip = data;
  if ((void*)(ip + 1) > data_end || ip->version != 4 || ip->protocol != IPPROTO_UDP) {
    return XDP_PASS;
  }
  if (!config->take_ipv4 || (!config->any_ipv4 && ip->daddr != config->ipv4)) {
    return XDP_PASS;
  }
  if (ip->frag_off & bpf_htons(0x3fff)) {  // more fragments, or an offset
    return count_and_pass(CIRCLE_XDP_PASSED_FRAGMENT);
  }
  __u32 header_bytes = (__u32)(ip->ihl & 0xf) * 4;
  if (header_bytes < sizeof(*ip)) {
    return XDP_PASS;
  }
  struct udphdr* udp = (void*)ip + header_bytes;
  if ((void*)(udp + 1) > data_end || udp->dest != config->port) {
    return XDP_PASS;
  }
  if (header_bytes != sizeof(*ip)) {
    return count_and_pass(CIRCLE_XDP_PASSED_OPTIONS);
  }
  return take(ctx, config);
}

static __always_inline int same_ipv6(const struct in6_addr* a, const __u8* b) {
  const __u8* bytes = (const __u8*)a;
#pragma unroll
  for (int i = 0; i < 16; ++i) {
    if (bytes[i] != b[i]) {
      return 0;
    }
  }
  return 1;
}

static __always_inline int ipv6(struct xdp_md* ctx, void* data, void* data_end,
                                const struct circle_xdp_config* config) {
  struct ipv6hdr* ip = data;
  if ((void*)(ip + 1) > data_end || ip->version != 6) {
    return XDP_PASS;
  }
  if (!config->take_ipv6 || (!config->any_ipv6 && !same_ipv6(&ip->daddr, config->ipv6))) {
    return XDP_PASS;
  }
  if (ip->nexthdr == IPPROTO_FRAGMENT) {
    return count_and_pass(CIRCLE_XDP_PASSED_FRAGMENT);
  }
  if (ip->nexthdr == IPPROTO_HOPOPTS || ip->nexthdr == IPPROTO_ROUTING ||
      ip->nexthdr == IPPROTO_DSTOPTS) {
    return count_and_pass(CIRCLE_XDP_PASSED_OPTIONS);
  }
  if (ip->nexthdr != IPPROTO_UDP) {
    return XDP_PASS;
  }
  struct udphdr* udp = (void*)(ip + 1);
  if ((void*)(udp + 1) > data_end || udp->dest != config->port) {
    return XDP_PASS;
  }
  return take(ctx, config);
}

SEC("xdp")
int circle_redirect(struct xdp_md* ctx) {
  void* data = (void*)(long)ctx->data;
  void* data_end = (void*)(long)ctx->data_end;
  struct ethhdr* ethernet = data;
  if ((void*)(ethernet + 1) > data_end) {
    return XDP_PASS;
  }
  __u32 key = 0;
  const struct circle_xdp_config* config = bpf_map_lookup_elem(&circle_config, &key);
  if (!config) {
    return XDP_PASS;
  }
  if (ethernet->h_proto == bpf_htons(ETH_P_IP)) {
    return ipv4(ctx, ethernet + 1, data_end, config);
  }
  if (ethernet->h_proto == bpf_htons(ETH_P_IPV6)) {
    return ipv6(ctx, ethernet + 1, data_end, config);
  }
  return XDP_PASS;
}

char LICENSE[] SEC("license") = "GPL";
