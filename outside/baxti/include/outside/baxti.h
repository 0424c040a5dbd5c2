#pragma once
/* BAXTI, the media-path library: the C interface that the media-proxy
 * framework links against.
 *
 * Every argument other than a record passed by value, and every result, is
 * 32 bits wide. Objects are named by the framework's 32-bit ids (never 0):
 * a gateway; an endpoint; an endpoint and a path; an endpoint, a path and a
 * stream. A call that BAXTI accepts returns BAXTI_OK (or BAXTI_ALREADY, see
 * below); every argument is checked first, and a zero or unknown id, a null
 * pointer or a value out of range gets an error result, never a crash.
 *
 * Callbacks come only from BAXTI's own thread, one at a time, never from
 * inside a BAXTI_ call: a call that asks for an answer queues it. The answer
 * may reach the framework before the call has returned on the caller's
 * thread; the framework's global lock, held by both, orders them.
 * BAXTI_Terminate returns only when no callback runs and none can start any
 * more. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records: fixed layout, little-endian, shared with the framework ---- */

/* The transport address of one end's media stream. The two ports read as one
 * 32-bit word have the data port in the upper half. */
typedef struct StreamAddress {
  uint32_t ipAddress;   /* IPv4, network byte order */
  uint16_t controlPort; /* RTCP */
  uint16_t dataPort;    /* RTP */
} StreamAddress;

/* One codec that an end offers, or the parameters chosen for one stream. */
typedef struct CapEntry {
  int32_t codec;  /* BAXTI_CODEC_... */
  int32_t jitter; /* BAXTI_JITTER_... */
  int32_t maxFramesPerPacket;
  int32_t desiredFramesPerPacket;
  StreamAddress firstAddress;
  StreamAddress secondAddress;
} CapEntry;

#define BAXTI_MAX_CAP_ENTRIES 12

/* The capabilities of one end, in order of preference. */
typedef struct CapSet {
  int32_t count;    /* valid entries, 0 to 12 */
  int32_t priority; /* the set of higher priority orders the choice of codec */
  int32_t complete; /* non-zero when the set is complete */
  CapEntry entries[BAXTI_MAX_CAP_ENTRIES];
} CapSet;

#ifdef __cplusplus
#define BAXTI_STATIC_ASSERT(x, m) static_assert(x, m)
#else
#define BAXTI_STATIC_ASSERT(x, m) _Static_assert(x, m)
#endif
BAXTI_STATIC_ASSERT(sizeof(StreamAddress) == 8, "StreamAddress is 8 bytes");
BAXTI_STATIC_ASSERT(sizeof(CapEntry) == 32, "CapEntry is 32 bytes");
BAXTI_STATIC_ASSERT(sizeof(CapSet) == 396, "CapSet is 396 bytes");
BAXTI_STATIC_ASSERT(offsetof(CapEntry, firstAddress) == 16 && offsetof(CapEntry, secondAddress) == 24,
                    "CapEntry addresses at 16 and 24");
BAXTI_STATIC_ASSERT(offsetof(CapSet, entries) == 12, "CapSet entries at 12");
#undef BAXTI_STATIC_ASSERT

/* ---- Codecs and jitter-buffer settings ---- */

enum {
  BAXTI_CODEC_G711_ULAW = 0,
  BAXTI_CODEC_G711_ALAW = 1,
  BAXTI_CODEC_G729 = 2,
  BAXTI_CODEC_G729B = 3,
  BAXTI_CODEC_G729A = 4,
  BAXTI_CODEC_G729AB = 5,
  BAXTI_CODEC_G723_53 = 6,
  BAXTI_CODEC_G723_63 = 7,
  BAXTI_CODEC_G728 = 8,
  BAXTI_CODEC_COUNT = 9
};

enum {
  BAXTI_JITTER_NONE = 0,
  BAXTI_JITTER_SMALL = 1,
  BAXTI_JITTER_MEDIUM = 2,
  BAXTI_JITTER_LARGE = 3,
  BAXTI_JITTER_MAXIMUM = 4,
  BAXTI_JITTER_COUNT = 5
};

/* ---- Results ---- */

enum {
  BAXTI_OK = 0,
  /* Already so (registered, attached, stream open or closed): counts as
   * success, and the answer follows as for BAXTI_OK. */
  BAXTI_ALREADY = 2,
  BAXTI_E_NO_RESOURCES = 8, /* out of memory or threads */
  BAXTI_E_NO_COMMON_CODEC = 9,
  BAXTI_E_NOT_INITIALISED = 21,
  BAXTI_E_BAD_ARGUMENT = 87,
  BAXTI_E_NULL_POINTER = 487,
  BAXTI_E_WOULD_DEADLOCK = 1131, /* asked on the callback thread of a BAXTI that is stopping */
  BAXTI_E_UNKNOWN_ID = 1168,     /* an id of 0, or one that names no object */
  BAXTI_E_ALREADY_INITIALISED = 1247,
  BAXTI_E_WRONG_STATE = 5023 /* an answer to a question that was never asked */
};

/* ---- Callback tables ---- */

/* A slot of a table; each slot holds a function of the type given below,
 * stored as this type. A null slot is skipped. */
typedef void (*BAXTI_Callback)(void);

#define BAXTI_TABLE1_SLOTS 8
#define BAXTI_TABLE2_SLOTS 14
#define BAXTI_TABLE3_SLOTS 6

/* Table 1: readiness, endpoints, gateways. */
enum {
  BAXTI_T1_READY = 0,                  /* void (void) */
  BAXTI_T1_OFFLINE = 1,                /* void (void) */
  BAXTI_T1_ENDPOINT_ACK_REGISTER = 2,  /* BAXTI_EndpointFn */
  BAXTI_T1_ENDPOINT_NACK_REGISTER = 3, /* BAXTI_EndpointReasonFn */
  BAXTI_T1_ENDPOINT_ACK_ATTACH = 4,    /* BAXTI_EndpointFn */
  BAXTI_T1_ENDPOINT_NACK_ATTACH = 5,   /* BAXTI_EndpointReasonFn */
  BAXTI_T1_GATEWAY_OPEN = 6,           /* BAXTI_GatewayOpenFn */
  BAXTI_T1_GATEWAY_CLOSE = 7           /* BAXTI_EndpointFn */
};

/* Table 2: creation of paths and path events. Slot 4 stays empty. */
enum {
  BAXTI_T2_ENDPOINT_CREATE_PATH = 0,    /* BAXTI_CreateFn (endpoint, out path) */
  BAXTI_T2_PATH_OPEN = 1,               /* BAXTI_PathValueFn (value) */
  BAXTI_T2_PATH_SET_CAPABILITIES = 2,   /* BAXTI_PathCapsFn */
  BAXTI_T2_PATH_RESET_CAPABILITIES = 3, /* BAXTI_PathFn */
  BAXTI_T2_EMPTY = 4,
  BAXTI_T2_PATH_CONNECT = 5,                 /* BAXTI_PathValueFn (direction) */
  BAXTI_T2_PATH_DISCONNECT = 6,              /* BAXTI_PathFn */
  BAXTI_T2_PATH_CLOSE = 7,                   /* BAXTI_PathValueFn (reason) */
  BAXTI_T2_PATH_INDICATION = 8,              /* BAXTI_PathWordsFn (user indication) */
  BAXTI_T2_PATH_SUSPEND_OUTBOUND_STREAM = 9, /* BAXTI_PathFn */
  BAXTI_T2_PATH_RESUME_OUTBOUND_STREAM = 10, /* BAXTI_PathFn */
  BAXTI_T2_PATH_CODEC_REQUEST = 11,          /* BAXTI_PathCapsFn */
  BAXTI_T2_PATH_ACK_CODEC_REQUEST = 12,      /* BAXTI_PathCapsFn */
  BAXTI_T2_PATH_NACK_CODEC_REQUEST = 13      /* BAXTI_PathValueFn (reason) */
};

/* Table 3: streams. */
enum {
  BAXTI_T3_OUTBOUND_ACK_OPEN = 0,          /* BAXTI_StreamWordsFn (address) */
  BAXTI_T3_OUTBOUND_NACK_OPEN = 1,         /* BAXTI_StreamValueFn (reason) */
  BAXTI_T3_OUTBOUND_ACK_CLOSE = 2,         /* BAXTI_StreamFn */
  BAXTI_T3_PATH_CREATE_INBOUND_STREAM = 3, /* BAXTI_PathCreateFn (endpoint, path, out stream) */
  BAXTI_T3_INBOUND_OPEN = 4,               /* BAXTI_InboundOpenFn */
  BAXTI_T3_INBOUND_CLOSE = 5               /* BAXTI_StreamValueFn (reason) */
};

typedef void (*BAXTI_VoidFn)(void);
typedef void (*BAXTI_EndpointFn)(uint32_t id);
typedef void (*BAXTI_EndpointReasonFn)(uint32_t id, int32_t reason);
typedef void (*BAXTI_GatewayOpenFn)(uint32_t gateway, uint32_t stream);
typedef int32_t (*BAXTI_CreateFn)(uint32_t endpoint, uint32_t* path);
typedef void (*BAXTI_PathFn)(uint32_t endpoint, uint32_t path);
typedef void (*BAXTI_PathValueFn)(uint32_t endpoint, uint32_t path, int32_t value);
typedef void (*BAXTI_PathCapsFn)(uint32_t endpoint, uint32_t path, CapSet caps);
typedef void (*BAXTI_PathWordsFn)(uint32_t endpoint, uint32_t path, uint32_t word1, uint32_t word2);
typedef int32_t (*BAXTI_PathCreateFn)(uint32_t endpoint, uint32_t path, uint32_t* stream);
typedef void (*BAXTI_StreamFn)(uint32_t endpoint, uint32_t path, uint32_t stream);
typedef void (*BAXTI_StreamValueFn)(uint32_t endpoint, uint32_t path, uint32_t stream, int32_t value);
typedef void (*BAXTI_StreamWordsFn)(uint32_t endpoint, uint32_t path, uint32_t stream, uint32_t word1,
                                    uint32_t word2);
typedef void (*BAXTI_InboundOpenFn)(uint32_t endpoint, uint32_t path, uint32_t stream, int32_t codec,
                                    int32_t framesPerPacket, uint32_t word1, uint32_t word2);

/* ---- Start and stop ---- */

/* The tables hold 8, 14 and 6 slots and must stay valid while BAXTI runs.
 * Names longer than 255 characters are refused. On BAXTI_OK callbacks may
 * come from now on. */
int32_t BAXTI_Initialize(const char* applicationName, const char* clientName, const BAXTI_Callback* table1,
                         const BAXTI_Callback* table2, const BAXTI_Callback* table3);
/* Drops queued callbacks and waits for a running one to return, so it must
 * not be called while holding a lock that callbacks take. Called from inside
 * a callback, it returns at once and that callback is the last. */
int32_t BAXTI_Terminate(void);

/* ---- Endpoints (endpointType 1 endpoint media proxy, 0 resource media
 * proxy, which is also the gateway of the same id; endpointId 16-bit) ---- */

int32_t BAXTI_Register(uint32_t endpointType, uint32_t endpointId, uint32_t endpoint);
int32_t BAXTI_Unregister(uint32_t endpoint, int32_t reason);
int32_t BAXTI_Attach(uint32_t endpoint);

/* ---- Gateways (tn 16-bit) ---- */

int32_t BAXTI_AckOpenGateway(uint32_t gateway, uint32_t tn);
int32_t BAXTI_NackOpenGateway(uint32_t gateway, int32_t reason);
int32_t BAXTI_AckCloseGateway(uint32_t gateway);
int32_t BAXTI_NackCloseGateway(uint32_t gateway, int32_t reason);
int32_t BAXTI_GatewayTn(uint32_t gateway, uint32_t tn);

/* ---- Paths ---- */

int32_t BAXTI_AckOpenPath(uint32_t endpoint, uint32_t path, CapSet caps);
int32_t BAXTI_NackOpenPath(uint32_t endpoint, uint32_t path, int32_t reason);
int32_t BAXTI_AckClosePath(uint32_t endpoint, uint32_t path);
int32_t BAXTI_SetPathCapabilities(uint32_t endpoint, uint32_t path, CapSet caps);
int32_t BAXTI_ResetPathCapabilities(uint32_t endpoint, uint32_t path);
int32_t BAXTI_NotifyDisconnect(uint32_t endpoint, uint32_t path, int32_t reason);
int32_t BAXTI_SuspendInboundStream(uint32_t endpoint, uint32_t path);
int32_t BAXTI_ResumeInboundStream(uint32_t endpoint, uint32_t path);
int32_t BAXTI_UsrIndication(uint32_t endpoint, uint32_t path, uint32_t word1, uint32_t word2);
int32_t BAXTI_CodecRequest(uint32_t endpoint, uint32_t path, CapSet caps);
int32_t BAXTI_AckCodecRequest(uint32_t endpoint, uint32_t path, CapSet caps);
int32_t BAXTI_NackCodecRequest(uint32_t endpoint, uint32_t path, int32_t reason);

/* ---- Streams (an address as its two 32-bit words in memory order) ---- */

int32_t BAXTI_OpenOutboundStream(uint32_t endpoint, uint32_t path, uint32_t stream, int32_t codec,
                                 int32_t framesPerPacket, uint32_t word1, uint32_t word2);
int32_t BAXTI_CloseOutboundStream(uint32_t endpoint, uint32_t path, uint32_t stream, int32_t reason);
int32_t BAXTI_AckOpenInboundStream(uint32_t endpoint, uint32_t path, uint32_t stream, uint32_t word1,
                                   uint32_t word2);
int32_t BAXTI_NackOpenInboundStream(uint32_t endpoint, uint32_t path, uint32_t stream, int32_t reason);
int32_t BAXTI_AckCloseInboundStream(uint32_t endpoint, uint32_t path, uint32_t stream);

/* ---- Codec choice (no BAXTI_Initialize needed) ---- */

/* Chooses a codec that both sets offer, the same one whichever set comes
 * first, and writes that codec's entry of set A to entryA and of set B to
 * entryB. BAXTI_E_NO_COMMON_CODEC when there is none; on any failure the out
 * entries keep what they held. */
int32_t BAXTI_SelectCodec(CapSet setA, CapSet setB, CapEntry* entryA, CapEntry* entryB);
/* Non-zero when the set's first entry has that codec and framesPerPacket lies
 * between 1 and the entry's maximum. `reserved` is 0. */
int32_t BAXTI_IsCodecSupported(CapSet set, int32_t codec, int32_t framesPerPacket, int32_t reserved);

/* ---- Texts ---- */

/* A NUL-terminated description of the entry, cut to fit the buffer. */
int32_t BAXTI_CapEntryText(CapEntry entry, char* buffer, uint32_t size);
/* "87 (bad argument)". A text for an unlisted result stays valid until the
 * next such call on the same thread; the others always. */
const char* BAXTI_ResultText(int32_t result);
/* "BAXTI_CODEC_G711_ULAW": every codec name, the unknown one too, begins
 * "BAXTI_CODEC_" and holds a 'G' right after it. */
const char* BAXTI_CodecName(int32_t codec);
/* "BAXTI_JITTER_MEDIUM": every jitter name begins "BAXTI_JITTER_" and holds no
 * further '_'. */
const char* BAXTI_JitterName(int32_t jitter);

#ifdef __cplusplus
}
#endif
