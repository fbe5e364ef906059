#include "net/socketerror.h"

#include <cstring>
#include <string>

namespace {

// The system's description without trailing blanks, line ends and full stops. Sends may
// fail on any of the room's threads, so the description is never the shared one.
std::string describe(int error)
{
    char buffer[256];
    std::string text = ::strerror_r(error, buffer, sizeof buffer);
    while (!text.empty() && std::strchr(" \t\r\n.", text.back()))
        text.pop_back();
    return text;
}

} // namespace

ESocketError ESocketError::fromCall(int error, const char *api)
{
    ESocketError failure("Windows socket error: " + describe(error) + " (" + std::to_string(error)
                             + "), on API '" + api + "'",
                         error);
    failure.m_reason = describe(error);
    failure.m_api = api;
    return failure;
}

ESocketError ESocketError::asynchronous(int error)
{
    ESocketError failure("Asynchronous socket error " + std::to_string(error), error);
    failure.m_reason = describe(error);
    return failure;
}

ESocketError ESocketError::cannotCreate()
{
    return ESocketError("Can't create new socket");
}
