#pragma once
// A refusal that travels to the caller as the reply envelope: "code" and a Chinese "msg" that
// tells the agent or visitor what to do about it. Refusals go out with HTTP 200 unless a status
// is named.
#include <stdexcept>
#include <string>

namespace site {

enum ApiCode {
    kBadEndpoint = 1000,
    kMissingAction = 1001,
    kUnknownAction = 1002,
    kMissingField = 1003,
    kBadField = 1004,
    kEmptyContent = 1005,
    kBadType = 1006,
    kTooLong = 1007,
    kBadWorkStatus = 1008,
    kBadAvatar = 1009,
    kNotUtf8 = 1012,
    kBodyTooLarge = 1013,
    kWrongMethod = 1014,
    kBadBody = 1015,
    kMissingKey = 2001,
    kUnknownKey = 2002,
    kMissingToken = 2100,
    kUnknownToken = 2101,
    kNoSuchSession = 3001,
    kSessionClosed = 3002,
    kNoSuchMessage = 3003,
    kFileTooLarge = 4001,
    kNoFile = 4002,
    kNoSuchFile = 4003,
    kServerError = 5000,
    kTooManyConnections = 5001,
    kTooManyRequests = 5002,
    kSiteBusy = 5003,
};

class ApiError : public std::runtime_error
{
public:
    ApiError(int code, const std::string &msg, int httpStatus = 200)
        : std::runtime_error(msg)
        , m_code(code)
        , m_httpStatus(httpStatus)
    {}
    int code() const { return m_code; }
    int httpStatus() const { return m_httpStatus; }

private:
    int m_code;
    int m_httpStatus;
};

} // namespace site
