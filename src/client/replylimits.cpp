/*
 * Puts a byte cap and a deadline on a running reply by hooking its signals, and leaves the reason
 * for an early end as a property on the reply itself. The timer and the gathered body are children
 * of the reply, so they go when it is deleted. limitReply has to come before the bytes do;
 * afterwards limitedReplyBody drains what is left and limitedReplyError reads the property.
 */
#include "client/replylimits.h"

#include "client/csclient.h"

#include <QNetworkReply>
#include <QTimer>
#include <QVariant>

namespace {
const char kEndedBecause[] = "csLimitedBecause";
const QString kBodyName = QStringLiteral("csLimitedBody");
// Enough to keep a fast line busy; the rest waits in the sender's socket.
constexpr qint64 kReadBuffer = 256 * 1024;

class GatheredBody : public QObject
{
public:
    using QObject::QObject;
    QByteArray bytes;
};

void endReply(QNetworkReply *reply, const QString &why)
{
    // The first reason stands when the cap and the deadline are both passed.
    if (reply->property(kEndedBecause).isValid() || reply->isFinished())
        return;
    // Set before abort, which emits finished: a handler run from there already finds the reason.
    reply->setProperty(kEndedBecause, why);
    reply->abort();
}
} // namespace

void limitReply(QNetworkReply *reply, qint64 maxBytes, int totalMs, bool keepBody)
{
    reply->setReadBufferSize(kReadBuffer);
    if (keepBody) {
        auto *body = new GatheredBody(reply);
        body->setObjectName(kBodyName);
        QObject::connect(reply, &QIODevice::readyRead, body, [reply, body] { body->bytes += reply->readAll(); });
    }
    if (maxBytes > 0) {
        const QString tooLarge = QStringLiteral("站点回复超过 %1，已中止\nthe reply was larger than %2 bytes")
                                     .arg(readableSize(maxBytes))
                                     .arg(maxBytes);
        // Qt keeps what it read for the caller; past the cap nothing more is let in.
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                         [reply, maxBytes, tooLarge](qint64 received, qint64 total) {
                             // total is -1 while the length is unknown, so only received counts
                             // then. Exactly maxBytes is still let through.
                             if (received > maxBytes || total > maxBytes)
                                 endReply(reply, tooLarge);
                         });
    }
    if (totalMs > 0) {
        // Rounded up to whole seconds: 1500 ms reads as 2, and 200 ms as 1 rather than 0.
        const QString tooLong =
            QStringLiteral("站点回复超过 %1 秒仍未完成，已中止\nthe transfer took longer than %2 ms")
                .arg((totalMs + 999) / 1000)
                .arg(totalMs);
        auto *timer = new QTimer(reply);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply, [reply, tooLong] { endReply(reply, tooLong); });
        timer->start(totalMs);
    }
}

QByteArray limitedReplyBody(QNetworkReply *reply)
{
    auto *body = reply->findChild<GatheredBody *>(kBodyName, Qt::FindDirectChildrenOnly);
    if (!body)
        return reply->isOpen() ? reply->readAll() : QByteArray();
    // Takes bytes no readyRead has collected yet. They join the gathered ones, so a second call
    // returns them again.
    if (reply->isOpen())
        body->bytes += reply->readAll();
    return body->bytes;
}

QString limitedReplyError(const QNetworkReply *reply)
{
    return reply->property(kEndedBecause).toString();
}
