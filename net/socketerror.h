#pragma once

#include <stdexcept>
#include <string>

// The one failure type of the socket layer. Its message is what the window shows, word
// for word; a failed call also keeps the system's reason and the call's name apart, so
// that a program with a log of its own can say it plainly.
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
    // The system's description of code() ("Address already in use"), empty when there is no errno.
    const std::string &reason() const { return m_reason; }
    // The call that failed ("bind"), empty when the failure is not one call's.
    const std::string &api() const { return m_api; }

    // A call that failed at once: "Windows socket error: <text> (<errno>), on API '<call>'".
    static ESocketError fromCall(int error, const char *api);
    // An error that arrived later, with a notification of the socket.
    static ESocketError asynchronous(int error);
    static ESocketError cannotCreate();

private:
    int m_code;
    std::string m_reason;
    std::string m_api;
};
