/*
 * Writes one information line per request or answer, headed for example "name (3) Req 1F: " with
 * the client's display name, its index and the request id in hex. Both entry points return early
 * for a null client or a switched-off log bit.
 */
#include "mediaserver/server/request_log.h"

#include <cstdarg>
#include <cstdio>

#include "mediaserver/core/log.h"
#include "mediaserver/core/settings.h"

namespace kvt::zbm {
namespace {

void VRequestLine(const ClientRecord* client, const char* word, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void VRequestLine(const ClientRecord* client, const char* word, const char* format, va_list args) {
  // The prefix is built apart from the caller's format, so a percent sign in a display name is
  // never read as a conversion.
  char prefix[kLogTextMax + 1];
  std::snprintf(prefix, sizeof prefix, "%s (%d) %s %X: ", client->display_name.Get().c_str(),
                static_cast<int>(client->index), word, RequestId(*client));
  LogLineV(kSeverityInformation, prefix, format, args);
}

}  // namespace

void LogReq(const ClientRecord* client, const char* format, ...) {
  if (client == nullptr || !LogOn(kLogRequests)) return;
  va_list args;
  va_start(args, format);
  VRequestLine(client, "Req", format, args);
  va_end(args);
}

void LogRsp(const ClientRecord* client, const char* format, ...) {
  if (client == nullptr || !LogOn(kLogResponses)) return;
  va_list args;
  va_start(args, format);
  VRequestLine(client, "Rsp", format, args);
  va_end(args);
}

}  // namespace kvt::zbm
