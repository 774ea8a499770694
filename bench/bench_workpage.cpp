// How long "我的工作" takes to show its figures for 1,000 conversations of 100 messages each
// (100,000 messages), beside the floor of the same run: reading and parsing those history files
// and nothing else. First open (nothing remembered) and a later open (the page remembers what it
// read; no file changed). Medians of 5 rounds; ends by itself in well under a minute and removes
// its folder. Run a Release or RelWithDebInfo build, offscreen:
//   QT_QPA_PLATFORM=offscreen build/bench/bench_workpage
#include "records/conversationrecords.h"
#include "records/workpage.h"
#include "store/csstore.h"
#include "support/fakedesktop.h"
#include "system/sharedfile.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

// Writes a folder of made-up conversations, then times four things in each round: plain reading
// and parsing, reading as conversation records, a new WorkPage's first figures, and a refresh of
// that same page. Each timing goes into its own list, and the medians are printed at the end, the
// page's also as a multiple of the floor. A failed check ends the program with its own exit code
// before anything is printed.
constexpr int kSessions = 1000;
constexpr int kPerSession = 100;
constexpr int kRounds = 5;

void makeFolder(const QString &root)
{
    // Three days are 259,200 seconds. The latest message, number 99 of session 1000, lies 200,000
    // + 3,663 = 203,663 seconds after the start, so no message is dated in the future.
    const qint64 start = QDateTime::currentSecsSinceEpoch() - 3 * 86400;
    for (int sid = 1; sid <= kSessions; ++sid) {
        QList<ChatMessage> messages;
        for (int i = 0; i < kPerSession; ++i) {
            ChatMessage m;
            // Unique as long as kPerSession stays at 1,000 or below: session 42 uses 42000 to
            // 42099.
            m.id = qint64(sid) * 1000 + i;
            m.sessionId = sid;
            m.fromAgent = i % 2 == 1;
            m.senderName = m.fromAgent ? QStringLiteral("我") : QStringLiteral("访客 %1").arg(sid);
            m.type = QStringLiteral("text");
            m.content = QStringLiteral("您好，请问订单 %1 什么时候发货？我们这边已经付款了。").arg(m.id);
            m.createdAt = start + sid * 200 + i * 37;
            messages.append(m);
        }
        QSaveFile file(root + QLatin1Char('/') + CsStore::historyFileName(sid));
        file.open(QIODevice::WriteOnly);
        file.write(historyJson(messages));
        // QSaveFile puts the file under its final name only on commit.
        file.commit();
    }
}

// Works on its own copy, so the caller's list keeps its order. The list must not be empty. Five
// values give the one at index 2; an even count would give the upper of the two middle ones.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char **argv)
{
    // Set before QApplication, which picks its platform plugin when constructed. A platform
    // already given in the environment is kept.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    makeFolder(dir.path());
    FakeDesktop desktop;

    QList<double> rawRead;
    QList<double> recordsRead;
    QList<double> firstOpen;
    QList<double> laterOpen;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        // Listing the folder is part of the floor's time.
        const QStringList files = QDir(dir.path()).entryList({QStringLiteral("history_*.json")}, QDir::Files);
        qint64 elements = 0;
        for (const QString &file : files)
            elements += QJsonDocument::fromJson(SharedFile::read(dir.filePath(file))).array().size();
        rawRead.append(timer.nsecsElapsed() / 1e6);
        // Anything but 100,000 messages means the folder is incomplete, and the times would
        // compare different work.
        if (elements != qint64(kSessions) * kPerSession)
            return 2;

        timer.restart();
        // Stays false, so the read is never asked to stop early.
        const std::atomic_bool stop{false};
        const QList<ConversationRecord> records = readConversationRecords(dir.path(), stop);
        recordsRead.append(timer.nsecsElapsed() / 1e6);

        // A new page each round has nothing remembered, which makes the next open a first one.
        // Building it falls outside the timing, as the timer restarts afterwards.
        WorkPage page(&desktop);
        QSignalSpy shown(&page, &WorkPage::figuresShown);
        timer.restart();
        page.setSource(dir.path(), {});
        // wait() runs the event loop and counts only signals that arrive during the wait, so
        // figuresShown has to come after setSource has returned.
        if (!shown.wait(60000))
            return 3;
        firstOpen.append(timer.nsecsElapsed() / 1e6);
        timer.restart();
        page.refresh();
        // The later open counts only if the page read no file again; otherwise it would not be the
        // unchanged case the output names.
        if (!shown.wait(60000) || page.lastFilesRead() != 0)
            return 4;
        laterOpen.append(timer.nsecsElapsed() / 1e6);
    }
    std::printf("bench_workpage: %d conversations, %d messages, medians of %d rounds\n", kSessions,
                kSessions * kPerSession, kRounds);
    std::printf("  floor: read + parse the history files       %8.1f ms\n", median(rawRead));
    std::printf("  read as records (names, cached files)       %8.1f ms\n", median(recordsRead));
    // The factor divides two medians: 300 ms over a floor of 200 ms prints as 1.50x.
    std::printf("  page, first open (reads every file)         %8.1f ms  (%.2fx floor)\n", median(firstOpen),
                median(firstOpen) / median(rawRead));
    std::printf("  page, later open (no file changed)          %8.1f ms  (%.2fx floor)\n", median(laterOpen),
                median(laterOpen) / median(rawRead));
    return 0;
}
