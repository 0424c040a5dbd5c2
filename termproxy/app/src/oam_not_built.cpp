// The OAM pipe is not built: it cannot be opened.

#include "termproxy/app/oam.h"

namespace kvt::vorx {

err::Code OpenOamPipe() { return err::kNotSupported; }
void CloseOamPipes() {}

}  // namespace kvt::vorx
