// Routing of ZebManager's responses and notices to their handlers.

#include "termproxy/zbm_link.h"

#include "outside/zbm_wire.h"
#include "termproxy/log.h"
#include "termproxy/seams.h"

namespace kvt::vorx {

std::uint16_t WelqPort = 0;
std::uint32_t PublishedAddress = 0;
char PublishedAddressText[9] = {};
std::int32_t PublishedInterface = 0;
std::atomic<std::int32_t> SystemLanguage{0};
std::int32_t NoPortsWarningGiven = 0;

namespace {

namespace req = zbmwire::req;
namespace notice = zbmwire::notice;

struct Route {
  std::uint16_t type;
  int (*handler)(const ZbmEvent&);
};

constexpr Route kResponses[] = {
    {zbmwire::ResponseCode(req::kSignalingChannelOpen), OnSignalingChannelOpen},
    {zbmwire::ResponseCode(req::kSignalingDataSend), OnSignalingChannelResponse},
    {zbmwire::ResponseCode(req::kSwitchConfiguration), OnPublishedAddress},
};

constexpr Route kNotices[] = {
    {notice::kSignalingData, OnZbmPortData},
    {notice::kClientDisconnected, OnZbmPipeClosed},
};

// The first route whose type equals the event's decides, and its handler's result is returned
// unchanged. An event that no route names gives 50.
template <std::size_t N>
int Dispatch(const Route (&routes)[N], const ZbmEvent& event) {
  for (const Route& route : routes) {
    if (route.type == event.type) return route.handler(event);
  }
  return 50;
}

}  // namespace

// The class picks the table before the type is looked up, so a response is not matched against the
// notices' routes, nor a notice against the responses'. A null event answers 87.
int OnZbmEvent(const ZbmEvent* event) {
  if (event == nullptr) return 87;
  switch (event->event_class) {
    case kZbmEventResponse: return Dispatch(kResponses, *event);
    case kZbmEventNotice: return Dispatch(kNotices, *event);
    default: return 50;
  }
}

int OnZbmPipeClosed(const ZbmEvent&) {
  // The fatal severity does the stopping: once the log is registered, such a line sets the
  // shutdown condition to 1 and posts the close message to the main window.
  LogMessage("***ZBM has closed the pipe to the VORX; shutting down.\r\n", kSevFatal);
  return 0;
}

}  // namespace kvt::vorx
