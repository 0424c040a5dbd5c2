#pragma once
// The remote-gateway (LYM) pipe, not built yet: until it is, the pipe is
// never connected, nothing can be sent on it and no set is remote.

#include <cstdint>

namespace kvt::vorx {

bool LymPipeConnected();
// 13 when not connected, else the pipe write's result.
int LymSend(std::uint32_t type, const void* payload, std::uint32_t length, std::int32_t set_key,
            std::uint32_t extra);
int LymSendSetRecord(int set_index);
// The set's first line became active / its last active line went idle.
int LymSendLineActive(int set_index);
int LymSendLineIdle(int set_index);
// The idle banner and the registration password, after the OAM pipe changed
// them; 13 when not connected.
int LymSendAdvertisementLogo();
int LymSendRegistrationPassword();
// The remote gateway has taken every set.
bool AllSetsRemote();
// Stops the LYM pipe thread.
void StopLymPipe();
// Starts the LYM pipe, switches the remote-gateway mode off for the rest of
// the run and starts the set transport.
void StartLymHandler();

}  // namespace kvt::vorx
