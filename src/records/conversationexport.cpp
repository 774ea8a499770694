/*
 * Turns stored conversations into one HTML, PDF or CSV file. runExport leads through it: it reads
 * the records, narrows them to the period, renders them in the requested format and commits the
 * result through a QSaveFile. HTML and PDF share documentHtml and differ in the PictureSource they
 * hand it, which decides what an img element's src says. ExportJob runs all this on a thread of
 * its own and shares a stop flag with it, looked at between conversations and again before the
 * commit.
 */
#include "records/conversationexport.h"

#include "chat/emoji.h"
#include "client/csclient.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QMimeDatabase>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextDocument>
#include <QThread>
#include <QUrl>

#include <algorithm>

namespace {

// A picture larger than this is listed by name; an export stays a file one can mail.
constexpr qint64 kMaxEmbeddedPicture = 10 * 1024 * 1024;
constexpr int kEmojiSize = 20;

QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

// Seconds since the epoch, shown in the local time zone of the exporting machine.
QString timeText(qint64 secs)
{
    return QDateTime::fromSecsSinceEpoch(secs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// An agent's message is signed 我 whatever name it carries. A visitor's message without a name
// takes the conversation's title, which itself falls back to the session number.
QString senderText(const ConversationRecord &record, const ChatMessage &message)
{
    if (message.fromAgent)
        return QStringLiteral("我");
    return message.senderName.isEmpty() ? conversationTitle(record) : message.senderName;
}

// Where the HTML's pictures come from: the text of an img element's src for a picture file (a
// file of the cache, or ":/..." for a built-in one); empty when it cannot be had.
using PictureSource = std::function<QString(const QString &path)>;

// Returns the whole picture as a base64 data address, or an empty text when it is too large,
// cannot be opened or is no picture. Base64 makes 4 characters of 3 bytes, so a file at the 10 MiB
// limit adds about 13.3 MiB to the export.
QString dataAddress(const QString &path)
{
    QFile file(path);
    if (file.size() > kMaxEmbeddedPicture || !file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray bytes = file.readAll();
    // Only what reads as a picture goes in; its type from its bytes, not from its name.
    QBuffer buffer;
    // The buffer is not opened here: QImageReader opens a closed device itself.
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    const QByteArray format = reader.format();
    if (format.isEmpty())
        return QString();
    const QString mime = QMimeDatabase().mimeTypeForData(bytes).name();
    if (!mime.startsWith(QLatin1String("image/")))
        return QString();
    return QStringLiteral("data:") + mime + QStringLiteral(";base64,") + QString::fromLatin1(bytes.toBase64());
}

// A piece with a file becomes an img element, the others are text. An emoji whose picture cannot
// be had leaves [表情] in its place.
QString textHtml(const QString &text, const PictureSource &pictures)
{
    QString out;
    for (const EmojiPiece &piece : emojiPieces(text)) {
        if (piece.file.isEmpty()) {
            // Escape first, then put in the line breaks; the other way round the br elements would
            // be escaped too and show as text.
            out += escaped(piece.text).replace(QLatin1Char('\n'), QLatin1String("<br/>"));
            continue;
        }
        const QString source = pictures(QStringLiteral(":/vesk/emoji/") + piece.file);
        // arg() with two arguments fills both places in one pass, so a percent sign and digit
        // inside the source are not taken for a place marker.
        out += source.isEmpty()
                   ? QStringLiteral("[表情]")
                   : QStringLiteral("<img class=\"emoji\" src=\"%1\" width=\"%2\" height=\"%2\" alt=\"表情\"/>")
                         .arg(source, QString::number(kEmojiSize));
    }
    return out;
}

// An image that is not cached or cannot be embedded shrinks to a label. Types other than image and
// file are rendered as text.
QString messageBodyHtml(const ChatMessage &message, const PictureSource &pictures)
{
    if (message.type == QLatin1String("image")) {
        const QString source = message.filePath.isEmpty() ? QString() : pictures(message.filePath);
        if (!source.isEmpty())
            return QStringLiteral("<img class=\"picture\" src=\"%1\" alt=\"图片\"/>").arg(source);
        return QStringLiteral("[图片]");
    }
    if (message.type == QLatin1String("file")) {
        QString text =
            QStringLiteral("[文件] ") + escaped(message.fileName.isEmpty() ? message.content : message.fileName);
        if (message.fileSize > 0)
            text += QStringLiteral("（") + escaped(readableSize(message.fileSize)) + QStringLiteral("）");
        return text;
    }
    return textHtml(message.content, pictures);
}

QString periodText(const ConversationRecord &record)
{
    if (record.messages.isEmpty())
        return QString();
    // Every message is compared, so the period holds even where the order of the list and the
    // order of times differ. The empty case has to return earlier, or LLONG_MAX would reach
    // timeText.
    qint64 first = LLONG_MAX;
    qint64 last = 0;
    for (const ChatMessage &message : record.messages) {
        first = std::min(first, message.createdAt);
        last = std::max(last, message.createdAt);
    }
    return timeText(first) + QStringLiteral(" — ") + timeText(last);
}

// PDF wants simpler markup than a browser: tables for the layout, no style sheet classes beyond
// what QTextDocument reads.
QString documentHtml(const QList<ConversationRecord> &records, const PictureSource &pictures, const ExportStep &step,
                     bool *stopped)
{
    QString out;
    out += QStringLiteral("<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"/>"
                          "<title>聊天记录</title><style>"
                          "body{font-family:sans-serif;color:#1a1a1a;background:#f5f5f5;margin:24px;}"
                          "section{background:#ffffff;border-radius:8px;padding:16px 20px;margin-bottom:24px;}"
                          "h1{font-size:18px;margin:0 0 4px 0;}"
                          "p.dates{color:#888888;font-size:12px;margin:0 0 12px 0;}"
                          "div.message{margin:8px 0;}"
                          "div.meta{color:#888888;font-size:12px;}"
                          "div.agent div.meta{color:#07a152;}"
                          "div.body{white-space:pre-wrap;word-wrap:break-word;}"
                          "img.picture{max-width:320px;max-height:320px;}"
                          "img.emoji{vertical-align:middle;}"
                          "</style></head><body>\n");
    *stopped = false;
    for (int i = 0; i < records.size(); ++i) {
        const ConversationRecord &record = records.at(i);
        // arg() applies to the last literal alone, before the pieces are joined. Called on the
        // whole sum, it would also fill in a %1 that stands in a title.
        out += QStringLiteral("<section class=\"conversation\"><h1>") + escaped(conversationTitle(record)) +
               QStringLiteral("</h1><p class=\"dates\">") + escaped(periodText(record)) +
               QStringLiteral(" · %1 条消息</p>\n").arg(record.messages.size());
        for (const ChatMessage &message : record.messages) {
            out += QStringLiteral("<div class=\"message %1\"><div class=\"meta\">")
                       .arg(message.fromAgent ? QStringLiteral("agent") : QStringLiteral("visitor"));
            out += escaped(senderText(record, message)) + QStringLiteral(" · ") + timeText(message.createdAt);
            if (message.sendFailed)
                out += QStringLiteral(" · 未发送");
            out += QStringLiteral("</div><div class=\"body\">") + messageBodyHtml(message, pictures) +
                   QStringLiteral("</div></div>\n");
        }
        out += QStringLiteral("</section>\n");
        // An empty step must not be called, hence the first test. On a stop the half-built page is
        // dropped, and the flag tells the caller that the empty text is no finished page.
        if (step && !step(i + 1)) {
            *stopped = true;
            return QString();
        }
    }
    out += QStringLiteral("</body></html>\n");
    return out;
}

// Every field passed here is quoted, so commas and line breaks inside it can stay. a"b becomes
// "a""b", =1+1 becomes "'=1+1", and an empty text becomes a bare pair of quotes.
QString csvField(QString text)
{
    // A spreadsheet would run a field that starts like a formula; a quote mark keeps it text.
    if (!text.isEmpty() && QStringLiteral("=+-@").contains(text.at(0)))
        text.prepend(QLatin1Char('\''));
    text.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// CSV carries no pictures, so an image is listed by its file name, or by its remote address when
// it has none.
QString csvContent(const ChatMessage &message)
{
    if (message.type == QLatin1String("file"))
        return message.fileName.isEmpty() ? message.content : message.fileName;
    if (message.type == QLatin1String("image"))
        return message.fileName.isEmpty() ? message.remoteUrl : message.fileName;
    return message.content;
}

} // namespace

QString exportTypeText(const QString &type)
{
    if (type == QLatin1String("image"))
        return QStringLiteral("图片");
    if (type == QLatin1String("file"))
        return QStringLiteral("文件");
    return QStringLiteral("文字");
}

QByteArray exportHtml(const QList<ConversationRecord> &records, const ExportStep &step)
{
    // Keeps the address found for a path, an empty one too, so an emoji used a hundred times is
    // read and encoded once and a missing file is tried once.
    QHash<QString, QString> known;
    const PictureSource pictures = [&known](const QString &path) {
        auto it = known.find(path);
        if (it == known.end())
            it = known.insert(path, dataAddress(path));
        return it.value();
    };
    bool stopped = false;
    const QString html = documentHtml(records, pictures, step, &stopped);
    return stopped ? QByteArray() : html.toUtf8();
}

QByteArray exportCsv(const QList<ConversationRecord> &records, const ExportStep &step)
{
    // The mark tells a spreadsheet the text is UTF-8.
    QByteArray out("\xEF\xBB\xBF");
    out += QStringLiteral("会话,访客,时间,发送者,类型,内容\r\n").toUtf8();
    for (int i = 0; i < records.size(); ++i) {
        const ConversationRecord &record = records.at(i);
        for (const ChatMessage &message : record.messages) {
            // Session id, time and type go in unquoted: digits, a fixed time pattern and one of
            // three fixed words hold no comma or quote mark.
            const QStringList fields = {QString::number(record.sessionId), csvField(conversationTitle(record)),
                                        timeText(message.createdAt),       csvField(senderText(record, message)),
                                        exportTypeText(message.type),      csvField(csvContent(message))};
            out += fields.join(QLatin1Char(',')).toUtf8() + "\r\n";
        }
        if (step && !step(i + 1))
            return QByteArray();
    }
    return out;
}

// Lays out the page of the HTML export in a QTextDocument and prints that. The step is asked only
// while the page is built, so nothing has reached the device when it stops. A write error on the
// file comes out in runExport's commit().
bool exportPdf(const QList<ConversationRecord> &records, QIODevice *device, const ExportStep &step)
{
    QTextDocument document;
    int pictureCount = 0;
    QHash<QString, QString> known;
    // documentHtml calls this while it builds the text, so the pictures are resources of the
    // document before setHtml refers to them. The src is a short name such as picture-1, under
    // which the document finds the image.
    const PictureSource pictures = [&](const QString &path) {
        auto it = known.find(path);
        if (it != known.end())
            return it.value();
        QString name;
        QImage image;
        // A path without a file has size 0 and passes the first test; load() then fails, and the
        // empty name is remembered.
        if (QFileInfo(path).size() <= kMaxEmbeddedPicture && image.load(path)) {
            // 1280 by 960 becomes 640 by 480; a picture within 640 both ways keeps its size.
            if (image.width() > 640 || image.height() > 640)
                image = image.scaled(640, 640, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            name = QStringLiteral("picture-%1").arg(++pictureCount);
            document.addResource(QTextDocument::ImageResource, QUrl(name), image);
        }
        known.insert(path, name);
        return name;
    };
    bool stopped = false;
    const QString html = documentHtml(records, pictures, step, &stopped);
    if (stopped)
        return false;
    document.setHtml(html);
    QPdfWriter writer(device);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
    writer.setTitle(QStringLiteral("聊天记录"));
    writer.setCreator(QStringLiteral("korvanesti"));
    document.setPageSize(QSizeF(writer.width(), writer.height()));
    document.print(&writer);
    return true;
}

// The text is empty for a cancelled export as well, so a caller has to look at `stop` to tell it
// from a written one.
QString runExport(const ExportRequest &request, const std::atomic_bool &stop,
                  const std::function<void(int done, int total)> &progress)
{
    QList<ConversationRecord> records;
    // Reading fills the first half of the scale: 5 of 10 files is reported as 5 of 20. Named
    // sessions are read without a report.
    if (request.sessionIds.isEmpty()) {
        records = readConversationRecords(request.root, stop, [&](int done, int total) {
            if (progress)
                progress(done, 2 * total);
        });
    } else {
        for (int sid : request.sessionIds) {
            if (stop.load())
                break;
            records.append(readConversationRecord(request.root, sid));
        }
    }
    if (stop.load())
        return QString();
    records = recordsWithin(records, request.fromSecs, request.toSecs);
    const int total = int(records.size());
    // Counts only the conversations the period left. With 3 of them the first one done is reported
    // as 4 of 6, however many files were read.
    const ExportStep step = [&](int done) {
        if (progress)
            progress(total + done, 2 * total);
        return !stop.load();
    };

    // The bytes go to a temporary file that takes the place of request.path at commit(), so an
    // earlier file of that name stays whole until then.
    QSaveFile file(request.path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("无法写入 %1：%2").arg(QFileInfo(request.path).fileName(), file.errorString());
    bool done = false;
    switch (request.format) {
    case ExportFormat::Html: {
        // A stopped export comes back empty, and writing 0 of 0 bytes would pass for success;
        // hence the look at `stop` first.
        const QByteArray bytes = exportHtml(records, step);
        done = !stop.load() && file.write(bytes) == bytes.size();
        break;
    }
    case ExportFormat::Csv: {
        const QByteArray bytes = exportCsv(records, step);
        done = !stop.load() && file.write(bytes) == bytes.size();
        break;
    }
    case ExportFormat::Pdf:
        done = exportPdf(records, &file, step) && !stop.load();
        break;
    }
    if (stop.load()) {
        file.cancelWriting();
        return QString();
    }
    // commit() also fails after an earlier failed write, which is how an error while printing a
    // PDF is noticed.
    if (!done || !file.commit())
        return QStringLiteral("无法写入 %1：%2").arg(QFileInfo(request.path).fileName(), file.errorString());
    return QString();
}

ExportJob::ExportJob(ExportRequest request, QObject *parent)
    : QObject(parent)
    , m_request(std::move(request))
{}

// The thread reads m_request and m_stop and is a child of this object, and Qt aborts the program
// when a running QThread is destroyed. The wait lasts until the conversation or print in hand is
// done.
ExportJob::~ExportJob()
{
    cancel();
    if (m_thread)
        m_thread->wait();
}

// Works once per job: m_thread stays set after the run, so a second call does nothing and another
// export needs a new ExportJob.
void ExportJob::start()
{
    if (m_thread)
        return;
    m_thread = QThread::create([this] {
        // Both signals are emitted on the worker thread; with the default connection a receiver
        // living in another thread gets them through its event loop.
        const QString error = runExport(m_request, m_stop, [this](int done, int total) { emit progress(done, total); });
        const bool cancelled = m_stop.load();
        emit finished(!cancelled && error.isEmpty(), cancelled ? QString() : error);
    });
    m_thread->setParent(this);
    m_thread->start();
}

// Returns at once, and finished() follows when the thread notices the flag. The flag is not
// cleared again, so a job cancelled before start() ends without a file.
void ExportJob::cancel()
{
    m_stop.store(true);
}

bool ExportJob::isRunning() const
{
    return m_thread && m_thread->isRunning();
}
