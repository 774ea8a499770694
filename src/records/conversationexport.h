#pragma once

#include "records/conversationrecords.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <climits>
#include <functional>
#include <memory>

class QIODevice;
class QThread;

enum class ExportFormat { Html, Pdf, Csv };

// What to export: the conversations of a binding folder, all of them or those named, and of them
// only the messages of a period.
struct ExportRequest
{
    ExportFormat format = ExportFormat::Html;
    QString path;
    QString root;
    QList<int> sessionIds;
    qint64 fromSecs = 0;
    qint64 toSecs = LLONG_MAX;
};

// The file's contents. Every text of a message, a name or a file name is escaped, never taken as
// markup; pictures travel inside the file (`pictureSource` names each: a data address for HTML).
// `step` hears each conversation done and stops the work when it answers false.
using ExportStep = std::function<bool(int done)>;
QByteArray exportHtml(const QList<ConversationRecord> &records, const ExportStep &step = {});
QByteArray exportCsv(const QList<ConversationRecord> &records, const ExportStep &step = {});
bool exportPdf(const QList<ConversationRecord> &records, QIODevice *device, const ExportStep &step = {});

// Reads, renders and writes a request's file (atomically: nothing is left of a cancelled or failed
// export); on any thread. An empty text when it is written, else what went wrong.
QString runExport(const ExportRequest &request, const std::atomic_bool &stop,
                  const std::function<void(int done, int total)> &progress = {});

// One export on a thread of its own.
class ExportJob : public QObject
{
    Q_OBJECT
public:
    explicit ExportJob(ExportRequest request, QObject *parent = nullptr);
    // Cancels and waits for the thread.
    ~ExportJob() override;
    void start();
    void cancel();
    bool isRunning() const;

signals:
    // Conversations read and written of all; the first half of the work reads, the second writes.
    void progress(int done, int total);
    // ok false with an empty error: cancelled.
    void finished(bool ok, const QString &error);

private:
    ExportRequest m_request;
    std::atomic_bool m_stop{false};
    QThread *m_thread = nullptr;
};

// The text shown for a message's kind in a CSV column: "文字", "图片", "文件".
QString exportTypeText(const QString &type);
