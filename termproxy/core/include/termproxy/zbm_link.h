#pragma once
// VORX's side of the link to ZebManager: the one callback that ZebApi
// delivers every response and notice to, on ZebApi's own thread, and the
// state of the link.

#include <atomic>
#include <cstdint>

#include "outside/zebapi.h"

namespace kvt::vorx {

// The link's state. Where a set row is touched, under the set-table lock.
extern std::uint16_t WelqPort;                // 0 until the WELQ channel opened
extern std::uint32_t PublishedAddress;        // network order; 0 none
extern char PublishedAddressText[9];          // eight lower-case hex digits
extern std::int32_t PublishedInterface;       // NIC table row of the published address
// The language of server-wide texts and of the default feature table, 0 to
// 15, as ZebManager reports it.
extern std::atomic<std::int32_t> SystemLanguage;
extern std::int32_t NoPortsWarningGiven;

// The event callback given to ZebApi's connect: 87 for no event, 50 for an
// unknown class or type, else the handler's result.
int OnZbmEvent(const ZbmEvent* event);
// The end of the link: a fatal line, which stops VORX.
int OnZbmPipeClosed(const ZbmEvent& event);

}  // namespace kvt::vorx
