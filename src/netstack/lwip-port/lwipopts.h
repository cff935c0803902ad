// lwIP options for the tunnel network: no OS layer (everything runs on the
// network thread), an IP-level interface without Ethernet, TCP tuned for a
// WireGuard MTU of 1420 and for bulk transfers over tens of milliseconds.
#ifndef ORVO_LWIPOPTS_H
#define ORVO_LWIPOPTS_H

#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_ACD 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_RAW 0
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_ICMP 1
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
// Without it an assert fires at the first IPv6 reassembly timer on 64-bit.
#define IPV6_FRAG_COPYHEADER 1

// Our own headers (winsock2, netinet) provide htons and friends.
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

// Memory from the C heap: pools never cap throughput.
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

// TCP: MSS = MTU 1420 - 40; large windows with scaling.
#define TCP_MSS 1380
#define LWIP_WND_SCALE 1
// Windows that grow with the path (patches/lwip), as Linux's do. Each
// connection starts at 512 KB each way (21-23 MB/s at 20 ms; at 150 ms that
// is 3.4 MB/s); the receive window grows to twice what the reader took in a
// round trip, the send buffer to twice the congestion window, both up to
// about 8 MB. Memory is taken only as data is queued, so an idle connection
// costs what it did, and a reader that drains slowly is offered no more than
// twice its rate. The scale fixes the largest window at the SYN: 7 allows
// 0xFFFF << 7 (8 MB less 128 bytes). A window below 128 bytes reads as 0 to
// the peer, which then probes until the reader frees a segment's worth
// (lwIP moves the announced edge by whole segments in any case).
#define TCP_RCV_SCALE 7
#define TCP_WND (512 * 1024)
#define TCP_RCV_WND_MAX (0xFFFF << TCP_RCV_SCALE)
#define TCP_RCV_NOW_US() orvoLwipNowUs()
#define TCP_SND_BUF (512 * 1024)
#define TCP_SND_BUF_MAX (8 * 1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF_MAX + TCP_MSS - 1) / TCP_MSS)
#define TCP_SNDLOWAT (32 * 1024)
#define TCP_QUEUE_OOSEQ 1
// lwIP counts retransmission timeouts and delayed ACKs in ticks of this
// timer (the retransmission clock runs at twice it). The default 250 ms
// makes every lost datagram stall a transfer for half a second or more; at
// 5 ms loss costs about an RTT (upload on the bed: 6 MB/s at 250 ms, 20-30 at
// 25 ms, 40-47 at 5 ms). The timer only runs while connections exist.
#define TCP_TMR_INTERVAL 5
// With that fast timer the round-trip estimate gives timeouts of a few ticks,
// and lwIP's 12 retransmissions would end a connection within about 24-33 s
// of an outage (a roam, a Wi-Fi drop, a restart of the peer). So a
// connection is given up by the time it has gone unanswered (15 minutes, like
// the kernel's 15 retries), not by a count (patches/lwip, orvoLwipGiveUpMs).
// The retransmission timeout has a floor of 20 ms (two ticks of the
// retransmission clock; lwIP's estimator by itself stays at 3 ticks or more,
// and its first measured round trip sets it, patches/lwip),
// not Linux's 200 ms: lwIP's recovery (NewReno with the peer's SACK blocks,
// patches/lwip; no SACK-aware resend after a timeout) still meets timeouts under
// loss, and at 1 % loss a 200 ms floor cut uploads to 5 MB/s on the bed
// (kernel peer: 2.2 MB/s against about 14 without it; 50 ms: 8.9).
#define TCP_RTO_MIN_MS orvoLwipRtoFloorMs
#define TCP_MAXRTX_MS orvoLwipGiveUpMs
// A closed window is probed after a retransmission timeout, then after twice
// the wait before each time, up to a minute (patches/lwip); unanswered probes
// give the connection up after the same 15 minutes, a peer that answers them
// keeps it for as long as its window stays shut. Linux waits up to 120 s; a
// minute (the least a timeout's cap may be) halves what a lost window update
// can stall a transfer whose reader has caught up, for one 40-byte probe a
// minute.
#define TCP_PERSIST_MAX_MS 60000
// A fast retransmit keeps the window when the losses look random: 15 or more
// segments acknowledged since the previous loss event, and on average
// between 15 and 500 (patches/lwip). A tunnel's path loses datagrams to more
// than congestion (a relay, Wi-Fi, a busy peer); lowering the window for each
// such loss holds it far below what the path carries (upload on the bed at
// 1 % loss: 26 KB median window, 0.75 of the kernel's BBR; with this 130 KB,
// 1.1-1.2). Congestion still lowers it: a sender's own overshoot loses in
// bursts, a clean path's losses are far rarer than one in 500 segments
// (clean upload unchanged), and a path that queues (a round trip beyond
// twice the lowest plus 5 ms) lowers it whatever the loss rate. On a long
// path the gap may be up to four windows instead, where that is more than
// 500: its window holds more than 500 segments, and at 150 ms and 0.1 % loss
// the losses come about once per window (each one lowered it, and the window
// shrank to a few hundred KB: 0.7 of the kernel's CUBIC), while a window
// grown back after a congestion decrease takes tens of round trips to meet
// the next.
#define TCP_RANDOM_LOSS_MIN_GAP 15
#define TCP_RANDOM_LOSS_MAX_GAP orvoLwipRandomLossMaxGap
#define TCP_RANDOM_LOSS_WINDOWS 4
// With data in flight and no ACK for twice the smoothed round trip (at least
// 4 ms), one segment goes, well before the retransmission timeout: new data
// when the peer's window has room, else the last segment again (the tail loss
// probe, patches/lwip). It begins no recovery and lowers no window: what was
// lost before it, the ACK for it shows, and a late ACK costs that one segment.
// Without it a flight whose tail was lost costs a timeout: 20 ms or more, and
// the window starts again from one segment.
#define TCP_NOW_US() orvoLwipNowUs()
#define TCP_PROBE_MIN_US orvoLwipProbeMinUs
// Data leaves paced: at twice the window per round trip in slow start, 1.2
// times after it, in bursts of at most about 2 ms at that rate (patches/lwip),
// instead of the whole window an ACK opens at once. A WireGuard peer reads its
// UDP socket at its own pace; unpaced, our bursts overflowed the socket buffer
// of the bed's site (a default 208 KB: about 90 datagrams) in slow start
// with nothing else on the path, and each burst lost halved the window.
#define TCP_PACING 1
#define TCP_PACE_SLACK_US 1000
// Tell the sender which segments arrived out of order, and which arrived
// twice (D-SACK), so a loss costs it one retransmission instead of a window
// and it sees its needless ones. Our sender reads the peer's SACK blocks too
// (patches/lwip): a segment is lost when one sent after it has arrived and
// its round trip plus a reordering window has passed (RACK; the window grows
// when D-SACKs show retransmissions were needless, and their window reduction
// is undone). Every hole found that way goes at once, not one per round trip
// as NewReno's partial ACKs find them, and reordering is not taken for loss
// as a count of duplicate ACKs takes it.
#define LWIP_TCP_SACK_OUT 1
// TCP timestamps (RFC 7323) stay off: measured against the kernel's TCP they
// gain nothing and cost uploads. The bed, one bed and relay per profile for
// both builds, runs alternating, 10-16 transfers each, medians in MB/s, off ->
// on, upload / download: rtt 30 4.5 -> 3.6 (the one change beyond the noise:
// on the faster in 16 % of pairs) / 23.6 -> 23.0; rtt 30 loss 1 % 1.17 -> 1.07
// / 13.0 -> 12.2; rtt 30 jitter 5.9 -> 5.5 / 13.9 -> 13.6; rtt 150 loss 0.1 %
// 1.01 -> 0.86 / 4.3 -> 4.4; no relay 46 -> 40 / 80 -> 83. Client CPU per MB
// 4-20 % up uploading, within 10 % downloading. What they offer we have or
// would not use: lwIP reads no echo for its round trips (RACK times each
// segment from its own send time, patches/lwip), the kernel's sender times its
// segments and undoes needless retransmissions by our D-SACKs. With them the
// kernel's receiver times the round trip by our echo and offers a window of
// 1-5 MB, 2-19 MB without (never what held an upload back), acknowledges about
// 10 % less often (a window that grows per ACK grows slower), and the upload
// lost fewer datagrams on the way but carried less. lwIP's code works with our
// patches: a segment then carries 1368 bytes, an ACK at most 3 SACK blocks,
// and the kernel-peer tests pass. Its clock is sys_now(), one for all
// connections counting from the process's start; switched on, it would want an
// offset per connection as Linux's has. To measure again: a second build tree
// with -DLWIP_TCP_TIMESTAMPS=1 in CMAKE_C_FLAGS and CMAKE_CXX_FLAGS, and
// bench/tunnel/ab.sh with both trees.
#ifndef LWIP_TCP_TIMESTAMPS
#define LWIP_TCP_TIMESTAMPS 0
#endif
// Initial sequence numbers from lwIP's RFC 6528 generator: a keyed hash of
// the addresses and ports plus a clock (cmake/lwip.cmake; the key comes with
// each tunnel network). lwIP's own, the last plus the ticks since, lets
// anyone who sees one connection guess the next.
#define LWIP_HOOK_FILENAME "tcp_isn.h"
#define LWIP_HOOK_TCP_ISN lwip_hook_tcp_isn
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 1
#define MEMP_NUM_TCP_PCB 1024
#define MEMP_NUM_TCP_SEG 8192
#define PBUF_POOL_SIZE 256

#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0

#endif
