#include "client/networkidle.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QTimer>

namespace {
bool busy(const QNetworkAccessManager *network)
{
    const QList<QNetworkReply *> replies = network->findChildren<QNetworkReply *>();
    return std::any_of(replies.cbegin(), replies.cend(),
                       [](const QNetworkReply *reply) { return !reply->isFinished(); });
}

void deleteIfIdle(QObject *owner, QNetworkAccessManager *network)
{
    // Looked at from the event loop: a finished reply's handler may send the next request
    // (a file's message after its upload) after the manager reported it.
    QTimer::singleShot(0, owner, [owner, network] {
        if (!busy(network))
            owner->deleteLater();
    });
}
} // namespace

void deleteWhenNetworkIdle(QObject *owner, QNetworkAccessManager *network)
{
    // Nothing on its way: gone at once, so that none is left over when the program ends next.
    if (!busy(network)) {
        delete owner;
        return;
    }
    QObject::connect(network, &QNetworkAccessManager::finished, owner,
                     [owner, network] { deleteIfIdle(owner, network); });
    deleteIfIdle(owner, network);
}
