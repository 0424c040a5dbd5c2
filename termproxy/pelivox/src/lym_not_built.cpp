// The LYM pipe is not built: it is never connected, so every send fails as
// on a pipe that is not there.

#include "termproxy/pelivox/lym.h"

namespace kvt::vorx {
namespace {
constexpr int kNotConnected = 13;
}  // namespace

bool LymPipeConnected() { return false; }
int LymSend(std::uint32_t, const void*, std::uint32_t, std::int32_t, std::uint32_t) { return kNotConnected; }
int LymSendSetRecord(int) { return kNotConnected; }
int LymSendLineActive(int) { return kNotConnected; }
int LymSendLineIdle(int) { return kNotConnected; }
int LymSendAdvertisementLogo() { return kNotConnected; }
int LymSendRegistrationPassword() { return kNotConnected; }
bool AllSetsRemote() { return false; }
void StopLymPipe() {}
void StartLymHandler() {}

}  // namespace kvt::vorx
