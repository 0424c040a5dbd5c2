// The audio stream reporter is not built: it reports nothing.

#include "termproxy/setmedia/reporter.h"

namespace kvt::vorx {

tAudioStreamReporter::tAudioStreamReporter(tPelivoxSetProxy* owner) : tSetProxyElement(owner) {}
void tAudioStreamReporter::Reset() {}

}  // namespace kvt::vorx
