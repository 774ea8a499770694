// The chat panel with conversations of 100 to 50,000 messages: opening one until the panel has
// laid out, scrolled to the bottom and painted, the heap that adds, and the changes that touch one
// message (append, delete, a finished download, a confirmed id). Beside them, the same messages
// in a list view of uniform rows with a light delegate (one line of text per bubble, no text
// document) as the floor of what Qt can do here, and the same operations on a conversation of
// 100. Ends by itself in a few seconds; the pictures and settings live in temporary folders
// removed at the end.
//
//   build/bench/bench_chat                       all of them
//   build/bench/bench_chat --benchmark_filter=Panel/5000
#include "app/startup.h"
#include "benchhome.h"
#include "chat/chatwidget.h"
#include "chat/emoji.h"
#include "media/avatars.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <memory>
#include <vector>

namespace {

struct Row
{
    ChatMessage message;
    bool mine = false;
};

QTemporaryDir *pictureDir()
{
    static QTemporaryDir dir;
    return &dir;
}

// A few local pictures of the sizes phones and screenshots make, used round-robin.
QStringList samplePictures()
{
    static QStringList paths;
    if (!paths.isEmpty())
        return paths;
    const struct
    {
        int w, h;
        const char *format;
    } kinds[] = {{1600, 1200, "JPG"}, {1200, 1600, "JPG"}, {2400, 1080, "JPG"},
                 {800, 600, "PNG"},   {640, 1136, "PNG"},  {300, 200, "PNG"}};
    int n = 0;
    for (const auto &kind : kinds) {
        QImage image(kind.w, kind.h, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, kind.w, kind.h);
        gradient.setColorAt(0, QColor::fromHsv((n * 53) % 360, 160, 220));
        gradient.setColorAt(1, QColor::fromHsv((n * 53 + 120) % 360, 200, 120));
        painter.fillRect(image.rect(), gradient);
        painter.setPen(Qt::white);
        painter.drawEllipse(QPoint(kind.w / 2, kind.h / 2), kind.w / 4, kind.h / 4);
        painter.end();
        const QString path = pictureDir()->filePath(
            QStringLiteral("picture%1.%2").arg(n).arg(QString::fromLatin1(kind.format).toLower()));
        image.save(path, kind.format);
        paths << path;
        ++n;
    }
    return paths;
}

// Mixed conversation: mostly text (many with emoji, some long or on several lines), pictures
// from local files, files; both sides; a day change every 150 messages; a few failed sends.
// `salt` makes every text new to the panel's size memory, as a conversation opened for the first time.
std::vector<Row> sampleConversation(int count, int salt = 0)
{
    static const QStringList words = {
        QStringLiteral("您好"),     QStringLiteral("请问"),   QStringLiteral("订单"), QStringLiteral("已经"),
        QStringLiteral("发货了吗"), QStringLiteral("物流"),   QStringLiteral("退款"), QStringLiteral("谢谢"),
        QStringLiteral("稍等"),     QStringLiteral("帮您查"), QStringLiteral("ok"),   QStringLiteral("hello"),
        QStringLiteral("12345"),    QStringLiteral("地址"),   QStringLiteral("明天"), QStringLiteral("&<>\"'")};
    const QStringList emoji = emojiNames();
    const QStringList pictures = samplePictures();
    QRandomGenerator random(20240611);
    std::vector<Row> rows;
    rows.reserve(size_t(count));
    const qint64 start = QDateTime::currentSecsSinceEpoch() - qint64(count / 150 + 1) * 86400;
    for (int i = 0; i < count; ++i) {
        Row row;
        ChatMessage &m = row.message;
        m.id = 100000 + i;
        m.sessionId = 7;
        row.mine = random.bounded(2) == 0;
        m.createdAt = start + qint64(i / 150) * 86400 + (i % 150) * 60;
        const int kind = random.bounded(100);
        if (kind < 12) {
            m.type = QStringLiteral("image");
            m.filePath = pictures.at(i % pictures.size());
        } else if (kind < 20) {
            m.type = QStringLiteral("file");
            m.fileName = QStringLiteral("报价单_%1.xlsx").arg(i);
            m.filePath = pictureDir()->filePath(m.fileName);
        } else {
            m.type = QStringLiteral("text");
            const int length = random.bounded(100) < 15 ? 40 + random.bounded(60) : 1 + random.bounded(12);
            QString text;
            for (int w = 0; w < length; ++w) {
                if (random.bounded(6) == 0)
                    text += QLatin1Char('[') + emoji.at(random.bounded(emoji.size())) + QLatin1Char(']');
                else
                    text += words.at(random.bounded(words.size()));
                if (random.bounded(25) == 0)
                    text += QLatin1Char('\n');
            }
            m.content = salt ? text + QStringLiteral(" #") + QString::number(salt) : text;
        }
        m.sendFailed = row.mine && random.bounded(50) == 0;
        rows.push_back(row);
    }
    return rows;
}

void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// --- the panel ---

// The conversation as the main window hands it over: the agent's messages on its side, named "我".
QList<ChatMessage> asConversation(const std::vector<Row> &rows)
{
    QList<ChatMessage> messages;
    messages.reserve(int(rows.size()));
    for (const Row &row : rows) {
        ChatMessage m = row.message;
        m.senderName = row.mine ? QStringLiteral("我") : QStringLiteral("访客7");
        m.fromAgent = row.mine;
        messages.append(m);
    }
    return messages;
}

// Bytes the allocator hands out at the moment: what the rows and pictures of the panel hold.
qint64 heapInUse()
{
    settle();
    return qint64(mallinfo2().uordblks);
}

struct PanelFixture
{
    std::unique_ptr<QWidget> window;
    ChatWidget *chat = nullptr;
    QScrollArea *scroll = nullptr;

    PanelFixture()
    {
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        chat = new ChatWidget(nullptr, window.get());
        chat->setAgentProfile([] { return AgentProfile{QString(), QString(), QStringLiteral("female/05.gif")}; });
        layout->addWidget(chat);
        window->resize(620, 680);
        window->show();
        SessionEntry session;
        session.id = 7;
        session.visitorName = QStringLiteral("访客7");
        chat->setSession(session);
        scroll = chat->findChild<QScrollArea *>(QStringLiteral("messageScroll"));
        settle();
    }

    // Until the panel has laid out, scrolled to the bottom and painted.
    void open(const QList<ChatMessage> &messages)
    {
        chat->showMessages(messages);
        settle();
        settle();
    }
};

// A conversation opened for the first time: no text of it has been measured before. Each one
// replaces a conversation of the same size, as switching sessions does.
void Panel(benchmark::State &state)
{
    const int count = int(state.range(0));
    static int salt = 1;
    PanelFixture fixture;
    // The main window keeps the conversation it hands over, so the panel letting go of the old
    // one frees nothing; here it is let go of between the timed parts.
    QList<ChatMessage> held = asConversation(sampleConversation(count, salt++));
    fixture.open(held);
    for (auto _ : state) {
        state.PauseTiming();
        const QList<ChatMessage> messages = asConversation(sampleConversation(count, salt++));
        state.ResumeTiming();
        fixture.open(messages);
        state.PauseTiming();
        held = messages;
        state.ResumeTiming();
    }
}

// What opening a conversation adds to the heap: a panel that has shown one of the same size
// before (its caches warm) and was cleared, then the new one.
void PanelMemory(benchmark::State &state)
{
    const int count = int(state.range(0));
    static int salt = 100000;
    PanelFixture fixture;
    qint64 added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fixture.open(asConversation(sampleConversation(count, salt++)));
        fixture.chat->clearMessages();
        const QList<ChatMessage> messages = asConversation(sampleConversation(count, salt++));
        const qint64 before = heapInUse();
        state.ResumeTiming();
        fixture.open(messages);
        state.PauseTiming();
        added = heapInUse() - before;
        state.ResumeTiming();
    }
    state.counters["added_KB"] = double(added) / 1024.0;
}

// One more bubble at the end of an open conversation, as a polled message arrives or the agent
// sends: in turn a visitor's text with an emoji, the agent's text, a picture and a file.
void PanelAppend(benchmark::State &state)
{
    const std::vector<Row> rows = sampleConversation(int(state.range(0)));
    PanelFixture fixture;
    fixture.open(asConversation(rows));
    std::vector<Row> arrivals(4);
    arrivals[0].message.type = QStringLiteral("text");
    arrivals[0].message.content = QStringLiteral("好的，那我明天再来问问[微笑]");
    arrivals[1].mine = true;
    arrivals[1].message.type = QStringLiteral("text");
    arrivals[1].message.content = QStringLiteral("没问题，有消息第一时间通知您。");
    arrivals[2].message.type = QStringLiteral("image");
    arrivals[2].message.filePath = samplePictures().at(0);
    arrivals[3].mine = true;
    arrivals[3].message.type = QStringLiteral("file");
    arrivals[3].message.fileName = QStringLiteral("物流单.pdf");
    qint64 id = 900000;
    for (auto _ : state) {
        Row row = arrivals[size_t(id % 4)];
        row.message.id = ++id;
        row.message.createdAt = rows.back().message.createdAt + 60;
        fixture.chat->addMessage(row.message, row.mine);
        settle();
        fixture.scroll->verticalScrollBar()->setValue(fixture.scroll->verticalScrollBar()->maximum());
        settle();
    }
}

// A message near the bottom deleted, on screen.
void PanelDelete(benchmark::State &state)
{
    const std::vector<Row> rows = sampleConversation(int(state.range(0)));
    PanelFixture fixture;
    fixture.open(asConversation(rows));
    size_t next = rows.size() - 3;
    for (auto _ : state) {
        fixture.chat->removeMessage(rows[next--].message.id);
        settle();
    }
}

// A received picture finished downloading: its bubble near the bottom gets the file. Every
// other run it goes back to the missing file, so that each run changes the picture.
void PanelDownloadDone(benchmark::State &state)
{
    std::vector<Row> rows = sampleConversation(int(state.range(0)));
    ChatMessage &picture = rows[rows.size() - 5].message;
    picture.type = QStringLiteral("image");
    const QString missing = pictureDir()->filePath(QStringLiteral("not-downloaded.png"));
    picture.filePath = missing;
    PanelFixture fixture;
    const QList<ChatMessage> messages = asConversation(rows);
    fixture.open(messages);
    ChatMessage message = messages.at(messages.size() - 5);
    bool done = false;
    for (auto _ : state) {
        done = !done;
        message.filePath = done ? samplePictures().at(1) : missing;
        fixture.chat->updateMessage(message.id, message);
        settle();
    }
}

// The agent's copy shown while sending takes the id the site gave it.
void PanelConfirm(benchmark::State &state)
{
    const std::vector<Row> rows = sampleConversation(int(state.range(0)));
    PanelFixture fixture;
    fixture.open(asConversation(rows));
    ChatMessage copy;
    copy.type = QStringLiteral("text");
    copy.content = QStringLiteral("好的，马上为您处理。");
    copy.senderName = QStringLiteral("我");
    copy.fromAgent = true;
    copy.createdAt = rows.back().message.createdAt + 60;
    qint64 id = 800000;
    for (auto _ : state) {
        state.PauseTiming();
        copy.id = -(++id);
        fixture.chat->addMessage(copy, true);
        settle();
        ChatMessage confirmed = copy;
        confirmed.id = id;
        state.ResumeTiming();
        fixture.chat->updateMessage(copy.id, confirmed);
        settle();
    }
}

// --- the floor: a virtualised list of the same rows ---

class RowModel : public QAbstractListModel
{
public:
    void reset(const std::vector<Row> &rows)
    {
        beginResetModel();
        m_items.clear();
        m_items.reserve(rows.size() + rows.size() / 8);
        // One offset for the whole list: a time-zone lookup per row would be most of the cost.
        const qint64 offset = QDateTime::currentDateTime().offsetFromUtc();
        qint64 lastDay = -1;
        for (const Row &row : rows) {
            const qint64 day = (row.message.createdAt + offset) / 86400;
            if (row.message.createdAt > 0 && day != lastDay)
                m_items.push_back({row, true});
            lastDay = day;
            m_items.push_back({row, false});
        }
        endResetModel();
    }
    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : int(m_items.size()); }
    QVariant data(const QModelIndex &, int) const override { return QVariant(); }

    struct Item
    {
        Row row;
        bool separator;
    };
    const Item &item(int i) const { return m_items[size_t(i)]; }

private:
    std::vector<Item> m_items;
};

// A light delegate: every row one height, one line of text elided into its bubble, no text
// document. With uniform sizes the view asks one row its size, so the cost follows what is seen.
class RowDelegate : public QStyledItemDelegate
{
public:
    static constexpr int kRowHeight = 56;

    explicit RowDelegate(const RowModel *model)
        : m_model(model)
    {
        m_font = QApplication::font();
        m_font.setPixelSize(14);
        m_avatars[0] = avatarPixmap(QStringLiteral("female/02.gif"), 40);
        m_avatars[1] = avatarPixmap(QStringLiteral("male/01.gif"), 40);
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        return QSize(option.rect.width() > 0 ? option.rect.width() : 588, kRowHeight);
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const RowModel::Item &item = m_model->item(index.row());
        const QRect r = option.rect.adjusted(16, 0, -16, -16);
        painter->save();
        painter->setFont(m_font);
        const ChatMessage &m = item.row.message;
        if (item.separator) {
            painter->setPen(QColor(0xb2, 0xb2, 0xb2));
            painter->drawText(r, Qt::AlignCenter,
                              QDateTime::fromSecsSinceEpoch(m.createdAt).toString(QStringLiteral("MM月dd日 HH:mm")));
            painter->restore();
            return;
        }
        const bool mine = item.row.mine;
        const QRect avatarRect(mine ? r.right() - 39 : r.left(), r.top(), 40, 40);
        painter->drawPixmap(avatarRect, m_avatars[mine ? 1 : 0]);
        const QString text = m.type == QLatin1String("text") ? m.content : m.fileName;
        const QFontMetrics metrics(m_font);
        const QString shown = metrics.elidedText(text, Qt::ElideRight, 352);
        const QSize content(metrics.horizontalAdvance(shown) + 28, 40);
        const int x = mine ? avatarRect.left() - 10 - content.width() : avatarRect.right() + 11;
        const QRect box(x, r.top(), content.width(), content.height());
        painter->setPen(Qt::NoPen);
        painter->setBrush(mine ? QColor(0x95, 0xec, 0x69) : QColor(0xf1, 0xf1, 0xf1));
        painter->drawRect(box);
        painter->setPen(Qt::black);
        painter->drawText(box.adjusted(14, 0, -14, 0), Qt::AlignLeft | Qt::AlignVCenter, shown);
        painter->restore();
    }

private:
    const RowModel *m_model;
    QFont m_font;
    QPixmap m_avatars[2];
};

void ListFloor(benchmark::State &state)
{
    const std::vector<Row> rows = sampleConversation(int(state.range(0)));
    RowModel model;
    RowDelegate delegate(&model);
    QListView view;
    view.setModel(&model);
    view.setItemDelegate(&delegate);
    view.setUniformItemSizes(true);
    view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view.setStyleSheet(QStringLiteral("QListView{border:none;background:#ffffff;}"));
    view.resize(620, 420);
    view.show();
    settle();
    auto open = [&] {
        model.reset(rows);
        view.doItemsLayout();
        settle();
        view.scrollToBottom();
        settle();
    };
    open();
    for (auto _ : state)
        open();
}

} // namespace

BENCHMARK(Panel)->Arg(100)->Arg(1000)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(ListFloor)->Arg(100)->Arg(1000)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PanelMemory)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PanelAppend)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(PanelDelete)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(PanelDownloadDone)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(PanelConfirm)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(40);

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The settings object writes its file; keep it away from the real home folder.
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    keepTemporaryFilesIn(home.path());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral(".local/share"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath(QStringLiteral(".cache"))));
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    setUpApplication(app);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
