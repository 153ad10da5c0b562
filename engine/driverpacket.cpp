#include "driverpacket.h"

#include <cstring>

namespace driverpacket {

namespace {

void send(HANDLE handle, const char (&buffer)[1024])
{
    DWORD written = 0;
    WriteFile(handle, buffer, static_cast<DWORD>(strnlen(buffer, sizeof(buffer))), &written, nullptr);
}

} // namespace

void writeOpen(HANDLE handle, int type)
{
    char buffer[1024] = {};
    buffer[0] = static_cast<char>(type);
    send(handle, buffer);
}

void writeClose(HANDLE handle, int type)
{
    char buffer[1024] = {};
    buffer[0] = static_cast<char>(type);
    buffer[1] = 0x01;
    send(handle, buffer);
}

} // namespace driverpacket
