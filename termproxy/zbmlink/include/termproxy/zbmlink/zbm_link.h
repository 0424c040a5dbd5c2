#pragma once
// VORX's side of the link to ZebManager: the one callback that ZebApi
// delivers every response and notice to, on ZebApi's own thread, the WELQ
// channel to the telephony core, the stimulus port of each set and the bytes
// sent on a port.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "outside/zebapi.h"

namespace kvt::vorx {

// The link's state. Where a set row is touched, under the set-table lock.
// 0 until the WELQ channel opened; read by senders on any thread.
extern std::atomic<std::uint16_t> WelqPort;
extern std::uint32_t PublishedAddress;        // network order; 0 none
extern char PublishedAddressText[9];          // eight lower-case hex digits
extern std::int32_t PublishedInterface;       // NIC table row of the published address
extern std::int32_t NoPortsWarningGiven;
// Set while an open of the WELQ channel is outstanding. The WELQ channel and
// set 0 both ask with request id 0; a failed answer to id 0 belongs to the
// WELQ open while this is set.
extern std::atomic<bool> WelqOpenPending;

// The WELQ message kinds the core's WELQ channel is set up to pass: eight
// {low, high} ranges.
inline constexpr std::uint8_t kWelqRanges[16] = {0x72, 0x72, 0x74, 0x74, 0x6B, 0x6B};

// The event callback given to ZebApi's connect: 87 for no event, 50 for an
// unknown class or type, else the handler's result. Every read is bounded by
// the bytes that arrived; a response or notice too short for its fields is 13.
int OnZbmEvent(const ZbmEvent* event);
int OnSignalingChannelOpen(const ZbmEvent& event);
int OnSignalingChannelResponse(const ZbmEvent& event);
int OnPublishedAddress(const ZbmEvent& event);
int OnZbmPortData(const ZbmEvent& event);
// The end of the link: a fatal line, which stops VORX.
int OnZbmPipeClosed(const ZbmEvent& event);

// The port is the WELQ channel's (none is before it opened).
bool IsWelqPort(std::uint16_t port);

// Asks for the WELQ channel (request id 0, kind 0) and marks the open
// pending; 0 or ZebApi's error.
err::Code OpenWelqChannel();
// Connects again (empty host, the same callback) and reopens the WELQ
// channel, after an open that timed out. 0 or the failing call's error
// (a failed connection is logged).
err::Code ReconnectZebManager();

// Opens the set's stimulus channel (request id = set index, kind 1); the
// port arrives later as an event. On a time-out the link is made again.
// 0, the open's error, or after a time-out the reconnection's result.
int OpenStimChannel(int set_index, const sockaddr_in& sender, std::uint16_t nic);

// `count` bytes on a port: 0 (nothing for port 0) or ZebApi's error; 87 for
// missing bytes or a count of 0. A send on the WELQ port is a functional
// message, on any other port a stimulus message.
err::Code SendData(std::uint16_t port, const std::uint8_t* bytes, std::uint16_t count);
// Each byte as a one-byte message on the set's stimulus port; the count.
int SendKeysToCore(const std::uint8_t* bytes, std::uint16_t count, int set_index);
// The five queries of the DNs the core knows, on the WELQ port.
void QueryCoreForRegisteredDNs();

// ---- What the link hands upward ------------------------------------------------
// app registers these at start-up; each runs on ZebApi's event thread.

// The core's messages on a port: functional (WELQ) ones and stimulus ones,
// each inside the process's exception guard. Until a kind's handler is
// registered its messages are not available: OnZbmPortData answers 50.
using PortDataHandler = int (*)(const std::uint8_t* bytes, std::uint16_t count, std::uint16_t port);
void RegisterPortDataHandlers(PortDataHandler welq, PortDataHandler stim);
// The answer to a set's stimulus-channel open: the port and the port number
// ZebManager gave (0 and 0 when it refused). Without a handler a port given
// is given back.
using StimulusPortHandler = void (*)(std::uint32_t set_index, std::uint16_t port, std::uint16_t port_given);
void RegisterStimulusPortHandler(StimulusPortHandler handler);
// ZebManager published the server's address (PublishedAddressText is set).
using PublishedAddressHandler = void (*)();
void RegisterPublishedAddressHandler(PublishedAddressHandler handler);
// Back to the state of a fresh run, port-data handlers unregistered (tests).
void ResetZbmLinkForTest();

}  // namespace kvt::vorx
