#pragma once
// The OAM management pipe, not built yet: until it is, opening it answers
// 50 (not available) and start-up goes on without it.

#include "platform/errors.h"

namespace kvt::vorx {

// The first instance of the OAM pipe; 0 or the error.
err::Code OpenOamPipe();
void CloseOamPipes();

}  // namespace kvt::vorx
