/*
 * Turns a failed Qt transfer into one error string and takes that string apart again.
 * readableNetworkError picks the agent's short line through shortText and builds the technical
 * detail, joinedError puts a line feed between the two, and errorLine and errorDetail cut at the
 * first line feed. The short line must therefore stay free of line feeds, while the detail may
 * hold several.
 */
#include "client/networkerror.h"

#include <QMetaEnum>

namespace {
QString shortText(QNetworkReply::NetworkError error, int httpStatus)
{
    // Status 503 gives "服务器错误 503"; without a status the number is left out. Both the server
    // errors and the fallback at the end use this text.
    const QString server =
        httpStatus > 0 ? QStringLiteral("服务器错误 %1").arg(httpStatus) : QStringLiteral("服务器错误");
    switch (error) {
    case QNetworkReply::NoError:
        return QString();
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("连接被拒绝");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("连接被服务器关闭");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("找不到服务器");
    // Qt ends a transfer time-out as a cancelled operation.
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("连接超时");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("安全连接失败");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return QStringLiteral("网络不可用");
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("站点跳转失败");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
        return QStringLiteral("代理服务器不可用");
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return server;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
        return QStringLiteral("通信协议错误");
    // Leaves the switch for the status check below: with status 502 the text is "服务器错误 502", with
    // 200 or 0 it is "网络错误".
    case QNetworkReply::UnknownNetworkError:
        break;
    }
    // A status the site did send says more than an unknown transport error.
    return httpStatus >= 400 ? server : QStringLiteral("网络错误");
}
} // namespace

ReadableError readableNetworkError(QNetworkReply::NetworkError error, int httpStatus, const QString &technical)
{
    if (error == QNetworkReply::NoError)
        return {};
    const char *name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    QString detail = technical.trimmed();
    // valueToKey gives null for a value the enum does not name; the bare number then stands in, so
    // the detail is not empty for a failure.
    const QString code = name ? QString::fromLatin1(name) : QString::number(int(error));
    // "Connection refused" becomes "Connection refused (ConnectionRefusedError)"; without
    // technical text the name stands alone, without brackets.
    detail += detail.isEmpty() ? code : QStringLiteral(" (%1)").arg(code);
    return {shortText(error, httpStatus), detail};
}

QString errorLine(const QString &err)
{
    const int feed = err.indexOf(QLatin1Char('\n'));
    return feed < 0 ? err : err.left(feed);
}

QString errorDetail(const QString &err)
{
    const int feed = err.indexOf(QLatin1Char('\n'));
    // For "a\nb\nc" this gives "b\nc", since only the first line feed separates the parts.
    return feed < 0 ? err : err.mid(feed + 1);
}

QString joinedError(const ReadableError &error)
{
    // No trailing line feed is added without a detail, and two empty parts give an empty text.
    if (error.detail.isEmpty())
        return error.text;
    return error.text + QLatin1Char('\n') + error.detail;
}
