// What lwIP's TCP connections are doing, as text for a test that failed
// while a transfer stood still: which side waits, on which window or timer.
// Call it on the network thread.
#pragma once

#include <cstdio>
#include <string>

#include "lwip/tcp.h"
#include "lwip/priv/tcp_priv.h"

namespace orvo::test {

// Walks lwIP's list of active TCP PCBs and writes five lines per connection: ports, state and
// flags, then the send side, the queues, the timers and the receive side.
inline std::string describeTcpConnections() {
    std::string text;
    // Returns the number of segments in a list and sums their lengths into *bytes; an empty list
    // gives 0 segments and 0 B.
    auto count = [](const tcp_seg* seg, unsigned* bytes) {
        unsigned n = 0;
        *bytes = 0;
        for (; seg != nullptr; seg = seg->next, ++n) *bytes += seg->len;
        return n;
    };
    // Only tcp_active_pcbs is read, so listening and TIME_WAIT PCBs, which lwIP keeps in other
    // lists, are left out.
    for (const tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        unsigned unsentBytes = 0, unackedBytes = 0, ooseqBytes = 0;
        const unsigned unsent = count(pcb->unsent, &unsentBytes);
        const unsigned unacked = count(pcb->unacked, &unackedBytes);
#if TCP_QUEUE_OOSEQ
        // Without TCP_QUEUE_OOSEQ the PCB has no ooseq field, so both the count and its bytes stay
        // 0.
        const unsigned ooseq = count(pcb->ooseq, &ooseqBytes);
#else
        const unsigned ooseq = 0;
#endif
        char line[768];
        // The "first" values are the head segment's sequence number, converted from network order,
        // or 0 when that queue is empty; snprintf cuts off text longer than the buffer instead of
        // writing past it.
        std::snprintf(line, sizeof line,
                      "tcp :%u -> :%u %s flags=0x%x\n"
                      "  send: lastack=%u snd_nxt=%u snd_lbb=%u snd_wnd=%u snd_wnd_max=%u cwnd=%u ssthresh=%u"
                      " snd_buf=%u queuelen=%u\n"
                      "  unsent=%u (%u B, first %u) unacked=%u (%u B, first %u) recover=%u sack_high=%u dupacks=%u\n"
                      "  timers: rtime=%d rto=%d nrtx=%u persist_backoff=%u persist_cnt=%u srtt_us=%u probed=%u"
                      " deferred=%u tmr=%u now=%u\n"
                      "  receive: rcv_nxt=%u rcv_wnd=%u rcv_ann_wnd=%u right_edge=%u ooseq=%u (%u B) refused=%s\n",
                      pcb->local_port, pcb->remote_port, tcp_debug_state_str(pcb->state), pcb->flags, pcb->lastack,
                      pcb->snd_nxt, pcb->snd_lbb, pcb->snd_wnd, pcb->snd_wnd_max, pcb->cwnd, pcb->ssthresh,
                      pcb->snd_buf, pcb->snd_queuelen, unsent, unsentBytes,
                      pcb->unsent ? lwip_ntohl(pcb->unsent->tcphdr->seqno) : 0u, unacked, unackedBytes,
                      pcb->unacked ? lwip_ntohl(pcb->unacked->tcphdr->seqno) : 0u, pcb->recover, pcb->sack_high,
                      pcb->dupacks, pcb->rtime, pcb->rto, pcb->nrtx, pcb->persist_backoff, pcb->persist_cnt,
                      pcb->srtt_us, pcb->probed, pcb->output_deferred, pcb->tmr, tcp_ticks, pcb->rcv_nxt,
                      pcb->rcv_wnd, pcb->rcv_ann_wnd, pcb->rcv_ann_right_edge, ooseq, ooseqBytes,
                      pcb->refused_data ? "yes" : "no");
        text += line;
    }
    // An empty text means no active PCB was found, so an explicit line says so.
    return text.empty() ? "no active TCP connections\n" : text;
}

}  // namespace orvo::test
