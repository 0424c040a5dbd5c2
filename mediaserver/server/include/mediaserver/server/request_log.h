#pragma once
// The request lines of the main log: "<display name> (<index>) Req <request
// id>: " then the formatted rest, with LogOptions bit 6; "... Rsp <request
// id>: " with bit 7. The request id is the one in the client's request
// buffer.

#include "mediaserver/server/client.h"

namespace kvt::zbm {

void LogReq(const ClientRecord* client, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogRsp(const ClientRecord* client, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kvt::zbm
