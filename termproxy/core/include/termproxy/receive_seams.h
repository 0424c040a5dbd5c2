#pragma once
// The calls that the receive path makes into the parts of VORX still to
// come, each under the name its own part gives it. receive_seams.cpp holds a
// body that does the least that keeps the sets' side of the wire right,
// until that part brings its own definition and takes the body out.

#include <cstddef>
#include <cstdint>

#include "termproxy/set_table.h"

namespace kvt::vorx {

// One PELIVOX message from a set (its length byte bounds it); the caller
// does not hold the set-table lock.
void SetHandler(int set_index, const std::uint8_t* message);
// One firmware-transfer message from a set (channel 3, no PELIVOX header).
void HandlePftpMsg(int set_index, const std::uint8_t* message, std::size_t length);

// Set screens and presence.
void DisconnectSet(SetDataBlock* row);
void ReleaseCall(int set_index);
void ShowConnectingScreen(int set_index);
void SendSetStartupSequence(int set_index);

// The set's feature-code application learns that the set went away.
void SendPxqSetReleased(int set_index);

// The remote-gateway (LYM) pipe.
bool LymPipeConnected();
// 13 when not connected, else the pipe write's result.
int LymSend(std::uint32_t type, const void* payload, std::uint32_t length, std::int32_t set_key,
            std::uint32_t extra);
int LymSendSetRecord(int set_index);

// Registers the set with the framework; 0 or the set proxy's result.
int MpmRegisterSet(int set_index);

}  // namespace kvt::vorx
