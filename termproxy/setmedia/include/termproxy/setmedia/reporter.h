#pragma once
// The audio stream reporter: the set's reports on its audio streams.

#include "termproxy/setmedia/set_proxy_element.h"

namespace kvt::vorx {

class tAudioStreamReporter final : public tSetProxyElement {
 public:
  explicit tAudioStreamReporter(tPelivoxSetProxy* owner);
  void Reset();
};

}  // namespace kvt::vorx
