// Compiler and platform glue for lwIP: our random source, our assert hook,
// and the standard integer types. lwIP keeps its own byte-order functions
// (lwip_htons ...) without defining htons, so no OS socket header is needed.
#ifndef ORVO_LWIP_ARCH_CC_H
#define ORVO_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t orvoLwipRandom(void);
// The value the next draw of orvoLwipRandom returns (tests: a chosen start of
// lwIP's port counter, say).
void orvoLwipSetNextRandom(uint32_t value);
void orvoLwipAssert(const char* message, const char* file, int line);
// How long a connection may go on retransmitting without an answer before it
// is given up (ms), and the smallest retransmission timeout (ms); lwipopts.h
// (TCP_MAXRTX_MS, TCP_RTO_MIN_MS). Tests and measurements change them.
extern uint32_t orvoLwipGiveUpMs;
extern uint32_t orvoLwipRtoFloorMs;
// The largest average gap between loss events (segments) at which losses
// still count as random (0: every loss lowers the window); lwipopts.h
// (TCP_RANDOM_LOSS_MAX_GAP).
extern uint32_t orvoLwipRandomLossMaxGap;
// The microsecond clock of round-trip samples, and the shortest wait before a
// loss probe (0: no probe); lwipopts.h (TCP_NOW_US, TCP_PROBE_MIN_US).
uint32_t orvoLwipNowUs(void);
extern uint32_t orvoLwipProbeMinUs;

#ifdef __cplusplus
}
#endif

#define LWIP_RAND() orvoLwipRandom()
#define LWIP_PLATFORM_DIAG(x) do { } while (0)
#define LWIP_PLATFORM_ASSERT(x) orvoLwipAssert((x), __FILE__, __LINE__)

#if defined(_WIN32)
#define LWIP_NO_UNISTD_H 1
#endif

#define LWIP_ERRNO_STDINCLUDE 1

#endif
