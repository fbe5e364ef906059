#pragma once

#include <stdexcept>
#include <string>

// The one failure type of the socket layer. Its message is what the user sees.
class ESocketError : public std::runtime_error
{
public:
    explicit ESocketError(const std::string &message, int code = 0)
        : std::runtime_error(message)
        , m_code(code)
    {
    }

    // The errno behind the failure, 0 when there is none.
    int code() const { return m_code; }

    // A call that failed at once: "Windows socket error: <text> (<errno>), on API '<call>'".
    static ESocketError fromCall(int error, const char *api);
    // An error that arrived later, with a notification of the socket.
    static ESocketError asynchronous(int error);
    static ESocketError cannotCreate();

private:
    int m_code;
};
