#pragma once
// For the interim files only: what a request whose handler is not in the
// tree yet gets, as a row without a handler would.

#include "mediaserver/client.h"
#include "mediaserver/pipe_server.h"
#include "platform/errors.h"

namespace kvt::zbm {

inline int AnswerNotSupported(ClientRecord* client) {
  ReqSendResponse(client, RequestId(*client), zbmwire::ResponseCode(RequestCode(*client)), err::kNotSupported);
  return err::kNotSupported;
}

}  // namespace kvt::zbm
