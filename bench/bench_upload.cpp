// Peak memory of one large upload through CsClient::sendFile to the fake site, read from VmHWM in
// /proc/self/status before and after. The site keeps only the first 64 KiB of each part, so the
// figure is the client's (plus the site's small buffers).
//
//   bench_upload [MiB] [--buffered]
//
// --buffered posts the same file read whole into memory, for comparison: what streaming saves.
#include "client/csclient.h"
#include "support/fakesite.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool spinUntil(const std::function<bool()> &done, int timeoutMs)
{
    QTimer tick;
    tick.start(5);
    const QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

// Written in slices so that making the file does not raise the peak itself.
QByteArray writeFile(const QString &path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha1);
    QByteArray slice(1 << 20, '\0');
    quint32 x = 12345;
    for (qint64 written = 0; written < bytes; written += slice.size()) {
        for (char &c : slice) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 24);
        }
        const int n = int(qMin<qint64>(slice.size(), bytes - written));
        file.write(slice.constData(), n);
        hash.addData(slice.constData(), n);
    }
    return hash.result().toHex();
}

bool uploadWithClient(CsClient &client, const QString &path)
{
    bool finished = false;
    bool ok = false;
    client.sendFile(QStringLiteral("bench"), 1, path, [&](bool sent, qint64, const QString &err, const QString &) {
        finished = true;
        ok = sent;
        if (!sent)
            std::fprintf(stderr, "upload failed: %s\n", qPrintable(err));
    });
    spinUntil([&] { return finished; }, 120000);
    return ok;
}

bool uploadBuffered(FakeSite &site, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QNetworkAccessManager network;
    auto *multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    part.setRawHeader("Content-Disposition", "form-data; name=\"file\"; filename=\"big.bin\"");
    part.setBody(file.readAll());
    multiPart->append(part);
    QNetworkReply *reply = network.post(QNetworkRequest(QUrl(site.apiUrl())), multiPart);
    multiPart->setParent(reply);
    spinUntil([reply] { return reply->isFinished(); }, 120000);
    const bool ok = reply->error() == QNetworkReply::NoError;
    delete reply;
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool buffered = args.contains(QStringLiteral("--buffered"));
    qint64 mib = 50;
    for (const QString &arg : args.mid(1)) {
        if (arg.toLongLong() > 0)
            mib = arg.toLongLong();
    }

    QTemporaryDir dir;
    const QString bigPath = dir.filePath(QStringLiteral("big.bin"));
    const QString smallPath = dir.filePath(QStringLiteral("small.bin"));
    const QByteArray digest = writeFile(bigPath, mib << 20);
    writeFile(smallPath, 64 << 10);
    if (digest.isEmpty()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(bigPath));
        return 1;
    }

    FakeSite site;
    site.setBodyKeepLimit(64 << 10);
    CsClient client;
    client.setSiteUrl(site.url());
    // A small upload first, so the network thread and its buffers exist before the baseline.
    if (!uploadWithClient(client, smallPath))
        return 1;

    const qint64 before = statusKiB("VmHWM");
    QElapsedTimer clock;
    clock.start();
    const bool ok = buffered ? uploadBuffered(site, bigPath) : uploadWithClient(client, bigPath);
    const qint64 ms = clock.elapsed();
    const qint64 after = statusKiB("VmHWM");

    // The client's upload is followed by its file message; the buffered post is the last request.
    const FakeRequest received = buffered ? site.lastRequest() : site.lastRequest(QStringLiteral("upload"));
    const FakePart *file = received.part(QStringLiteral("file"));
    const bool intact = ok && file && file->size == (mib << 20) && file->sha1 == digest;

    std::printf("mode            %s\n", buffered ? "buffered (file read whole, for comparison)" : "CsClient::sendFile");
    std::printf("file            %lld MiB, arrived %s\n", static_cast<long long>(mib), intact ? "intact" : "DAMAGED");
    std::printf("time            %lld ms\n", static_cast<long long>(ms));
    std::printf("VmHWM before    %lld KiB\n", static_cast<long long>(before));
    std::printf("VmHWM after     %lld KiB\n", static_cast<long long>(after));
    std::printf("peak rise       %lld KiB (%.1f MiB)\n", static_cast<long long>(after - before),
                (after - before) / 1024.0);
    return intact ? 0 : 1;
}
