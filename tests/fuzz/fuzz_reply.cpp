// The reply judge and the readers of a reply's parts on any body: what counts as the site's
// envelope, what the agent is told otherwise, and that every reader takes whatever it is given.
#include "client/csclient.h"
#include "fuzzsupport.h"
#include "mainwindow/sessionlist.h"
#include "store/chatmessage.h"
#include "workspace/messagemodel.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace {

const QString kUnrecognised = QStringLiteral("站点返回了无法识别的内容");

int codePoints(const QString &text)
{
    return int(text.toUcs4().size());
}

void readValue(const QJsonValue &value, int depth)
{
    const qint64 id = jsonInt64(value);
    if (value.isString()) {
        const QString kind = fileKindForName(value.toString());
        FUZZ_CHECK(kind == QLatin1String("image") || kind == QLatin1String("file"));
    } else if (value.isDouble()) {
        const double number = value.toDouble();
        // Integers a double holds exactly come back as they are.
        if (std::trunc(number) == number && std::fabs(number) < 9007199254740992.0)
            FUZZ_CHECK(id == qint64(number));
    } else {
        FUZZ_CHECK(id == 0);
    }
    // A number read once reads the same from its decimal text.
    FUZZ_CHECK(jsonInt64(QJsonValue(QString::number(id))) == id);

    if (depth > 8)
        return;
    if (value.isArray()) {
        for (const QJsonValue &element : value.toArray())
            readValue(element, depth + 1);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        sessionFromSite(siteSessionFromJson(object));
        const SiteMessage site = siteMessageFromJson(object);
        const ChatMessage message = messageFromSite(site, 1, QStringLiteral("v"),
                                                    [](const QString &key) { return QStringLiteral("/c/") + key; });
        // Through the history file's own bytes: a QJsonObject keeps no more than 53 bits of an id.
        const QJsonArray stored = QJsonDocument::fromJson(historyJson({message})).array();
        FUZZ_CHECK(stored.size() == 1 && ChatMessage::fromJson(stored.first().toObject()) == message);
        FUZZ_CHECK(site.hasFile == !message.fileKey.isEmpty());
        // What the visitor's column shows is clean already, and opens nothing but the web.
        const VisitorContext visitor = visitorContextFromJson(object);
        for (const QString &text : {visitor.id, visitor.pageUrl, visitor.pageTitle, visitor.referrer, visitor.device,
                                    visitor.language, visitor.screen, visitor.timeZone, visitor.startedAt})
            FUZZ_CHECK(cleanedVisitorText(text, 4096) == text);
        const QUrl link = openableVisitorAddress(visitor.pageUrl);
        FUZZ_CHECK(!link.isValid() || link.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 ||
                   link.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0);
        for (auto it = object.begin(); it != object.end(); ++it)
            readValue(it.value(), depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool transferFailed = data[0] & 1;
    const QByteArray body = Fuzz::bytes(data + 1, size - 1);
    const QString transferError = transferFailed ? QStringLiteral("Connection refused") : QString();

    QJsonObject root;
    QString err;
    const bool ok = judgeReplyBody(body, transferError, &root, &err);

    const QJsonDocument document = QJsonDocument::fromJson(body);
    FUZZ_CHECK(root == (document.isObject() ? document.object() : QJsonObject()));
    const QJsonValue code = root.value(QLatin1String("code"));
    if (ok) {
        FUZZ_CHECK(!transferFailed);
        FUZZ_CHECK(code.isDouble() && code.toDouble() == 0);
        FUZZ_CHECK(err == root.value(QLatin1String("msg")).toString());
    }
    if (transferFailed)
        FUZZ_CHECK(!ok && !err.isEmpty());
    if (!transferFailed && !code.isDouble()) {
        FUZZ_CHECK(!ok);
        FUZZ_CHECK(err.startsWith(kUnrecognised));
        // What follows is how the body began: its first 200 characters, blanks around left out.
        const QString excerpt = err.mid(kUnrecognised.size() + 1);
        FUZZ_CHECK(err.size() == kUnrecognised.size() || err.at(kUnrecognised.size()) == QLatin1Char('\n'));
        FUZZ_CHECK(codePoints(excerpt) <= 200);
        FUZZ_CHECK(QString::fromUtf8(body).trimmed().startsWith(excerpt));
    }

    readValue(root, 0);
    return 0;
}
