// The packets written to a driver filter: assembled in a zero-filled 1024-byte buffer and sent with
// one synchronous WriteFile of the bytes before the first zero. The result is not examined.
#pragma once

#include "winplatform.h"

namespace driverpacket {

// {type}: the endpoint is opened.
void writeOpen(HANDLE handle, int type);
// {type, 0x01}: the endpoint is closed.
void writeClose(HANDLE handle, int type);

} // namespace driverpacket
