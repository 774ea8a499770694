// One message on screen: day separators, the bubble row by type, pictures from disk or the
// network, the full-size preview, opening files and the bubble's menu.
#include "chat/bubblewidgets.h"
#include "chat/chatformat.h"
#include "chat/messagecolumn.h"

#include "chat/emoji.h"
#include "media/avatars.h"
#include "platform/desktop.h"
#include "store/csstore.h"
#include "theme/palette.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPixmapCache>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// The side of a picture bubble in device-independent pixels. The transfer bar takes it as its
// width too, so it lines up with a picture above it.
constexpr int kBubblePicture = 160;

const char kFailedTextStyle[] =
    "background:#eceff1;border:none;border-radius:8px;padding:10px 14px;color:#555;font-size:14px;";
const char kVisitorTextStyle[] =
    "background:#f1f1f1;border:none;border-radius:8px;padding:10px 14px;color:#1a1a1a;font-size:14px;";
const char kAgentTextStyle[] =
    "background:#95EC69;border:none;border-radius:8px;padding:10px 14px;color:#1a1a1a;font-size:14px;";
// CS_ACCENT_GREEN has to be a string literal, since it is joined with its neighbours at compile
// time.
const char kMenuStyle[] =
    "QMenu{background:#ffffff;border:1px solid #ececec;border-radius:12px;padding:6px;}QMenu::item{padding:9px "
    "16px;color:#1a1a1a;background:transparent;border-radius:8px;font-size:14px;}QMenu::item:selected{"
    "background:" CS_ACCENT_GREEN ";color:#ffffff;}QMenu::separator{height:1px;background:#eeeeee;margin:6px 8px;}";

const QSize kBubblePictureSize(kBubblePicture, kBubblePicture);

// A local picture is decoded straight to its bubble size in device pixels, which spares decoding
// a photo in full.
QImage readBubblePicture(const QString &path, qreal dpr)
{
    QImageReader reader(path);
    const QSize size = reader.size();
    // With a ratio of 2 the box is 320 by 320, so a 4000 by 3000 photo is decoded to 320 by 240.
    // When the size can't be told in advance, the picture is read in full and left to
    // fittedPicture.
    if (size.isValid())
        reader.setScaledSize(size.scaled(kBubblePictureSize * dpr, Qt::KeepAspectRatio));
    return reader.read();
}

// A changed file under the same name is decoded again, and so is one for another screen's ratio.
QString pictureCacheKey(const QString &path, qreal dpr)
{
    const QFileInfo info(path);
    // The path comes last because it may itself contain colons; the numbers before it can't, so
    // two different files don't end up with the same key.
    return QStringLiteral("chat-picture:") + QString::number(info.lastModified().toMSecsSinceEpoch()) +
           QLatin1Char(':') + QString::number(info.size()) + QLatin1Char(':') + QString::number(dpr) +
           QLatin1Char(':') + path;
}

bool isRemoteText(const QString &path)
{
    // A test of the prefix alone, which covers https as well. It only separates addresses from
    // local paths; whether a request may be made is decided by isFetchableUrl.
    return path.startsWith(QLatin1String("http"));
}

// Fills a bar made by createTransferBar, finding its parts by object name, so the names in both
// places must stay the same. A part that isn't found is skipped.
void showTransfer(QWidget *bar, qint64 done, qint64 total)
{
    // 500 of 2000 bytes gives 25, and a count beyond the total stays at 100. An unknown total
    // gives -1, which shows as an empty bar with no percentage, while the size line is still
    // written.
    const int percent = total > 0 ? int(qBound<qint64>(0, done, total) * 100 / total) : -1;
    if (auto *progress = bar->findChild<QProgressBar *>(QStringLiteral("transferProgress")))
        progress->setValue(qBound(0, percent, 100));
    if (auto *label = bar->findChild<QLabel *>(QStringLiteral("transferPercent")))
        label->setText(percent < 0 ? QString() : QStringLiteral("%1%").arg(percent));
    if (auto *label = bar->findChild<QLabel *>(QStringLiteral("transferSize")))
        label->setText(transferSizeText(done, total));
}
} // namespace

QLabel *MessageColumn::createTimeSeparator(qint64 secs)
{
    auto *label = new QLabel(m_column);
    label->setObjectName(QStringLiteral("timeLabel"));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color:#b2b2b2;font-size:12px;background:transparent;"));
    // The wording is worked out against now() at the moment of creation and is not refreshed here.
    label->setText(timeSeparatorText(QDateTime::fromSecsSinceEpoch(secs), now()));
    return label;
}

// Builds the row from an avatar beside a column that holds the content, then a transfer bar if one
// is running, then the queued or failed mark. The widgets are children of the row and go away with
// it. setTransferProgress counts on the content being first in the column.
QWidget *MessageColumn::createBubble(const ChatMessage &message, bool mine)
{
    // Built in place: a row moved into the column afterwards would be polished a second time.
    auto *row = new BubbleRow(m_column);
    row->setObjectName(mine ? QStringLiteral("agentBubble") : QStringLiteral("visitorBubble"));
    row->setProperty("messageId", message.id);
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(10);

    // The agent's picture comes from the profile as it is now, not from the message. For a visitor
    // the message's own avatar wins, then the session's, then the default one.
    QString avatarKey;
    if (mine)
        avatarKey = m_agentProfile ? m_agentProfile().avatarKey : QString();
    else if (!message.senderAvatar.isEmpty())
        avatarKey = message.senderAvatar;
    else if (!m_session.avatarKey.isEmpty())
        avatarKey = m_session.avatarKey;
    else
        avatarKey = sessionDefaultAvatar();
    auto *avatar = new QLabel(row);
    avatar->setObjectName(QStringLiteral("bubbleAvatar"));
    avatar->setFixedSize(40, 40);
    avatar->setStyleSheet(QStringLiteral("background:transparent;"));
    avatar->setPixmap(avatarPixmap(avatarKey, 40));

    auto *column = new QVBoxLayout;
    // setTransferProgress finds the column by this name when a transfer starts after the row was
    // built.
    column->setObjectName(QStringLiteral("bubbleColumn"));
    column->setSpacing(4);
    QWidget *content = createContent(row, message, mine);
    column->addWidget(content);
    // A failed message shows no bar even if its transfer is still recorded; setTransferProgress
    // keeps to the same rule.
    if (!message.sendFailed && m_transfers.contains(message.id))
        column->addWidget(createTransferBar(row, message.id), 0, mine ? Qt::AlignRight : Qt::AlignLeft);
    // Tested before sendFailed because a message may carry both flags, and showMessageMenu reads
    // that pair as queued. In the other order a waiting message would get the red mark.
    if (message.queued) {
        // Grey: nothing is wrong, it goes once the site is back; the time tells how long it waits.
        const QString written = QDateTime::fromSecsSinceEpoch(message.createdAt).toString(QStringLiteral("HH:mm"));
        auto *mark = new QLabel(QStringLiteral("待发送 ") + written, row);
        mark->setObjectName(QStringLiteral("queuedMark"));
        mark->setTextFormat(Qt::PlainText);
        mark->setStyleSheet(QStringLiteral("color:#999;font-size:11px;background:transparent;"));
        column->addWidget(mark, 0, Qt::AlignRight);
    } else if (message.sendFailed) {
        auto *mark = new QLabel(QStringLiteral("未发送成功！"), row);
        mark->setObjectName(QStringLiteral("failedMark"));
        mark->setTextFormat(Qt::PlainText);
        mark->setStyleSheet(QStringLiteral("color:#e53935;font-size:11px;background:transparent;"));
        column->addWidget(mark);
    }

    // The stretch takes up the free side, which pushes the agent's bubbles to the right and the
    // visitor's to the left.
    if (mine) {
        rowLayout->addStretch();
        rowLayout->addLayout(column);
        rowLayout->addWidget(avatar, 0, Qt::AlignTop);
    } else {
        rowLayout->addWidget(avatar, 0, Qt::AlignTop);
        rowLayout->addLayout(column);
        rowLayout->addStretch();
    }

    // A failed copy has a menu of its own: try again, or drop it.
    if (message.id > 0 || message.sendFailed) {
        // The menu works on copies of the message and its text taken now, since the reference
        // passed in may be gone by the time of a right click. A change to the message reaches the
        // menu only with a new row.
        const QString copyText = messageCopyText(message);
        // The content needs the policy as well as the row: a label with selectable text would
        // otherwise open its own menu. The position arrives in the coordinates of the widget that
        // was clicked, hence the mapping through target.
        for (QWidget *target : {static_cast<QWidget *>(row), content}) {
            target->setContextMenuPolicy(Qt::CustomContextMenu);
            connect(target, &QWidget::customContextMenuRequested, this,
                    [this, target, message, copyText](const QPoint &pos) {
                        showMessageMenu(message, copyText, target->mapToGlobal(pos));
                    });
        }
    } else {
        // Not confirmed by the site yet: no menu at all, not even the label's own one.
        content->setContextMenuPolicy(Qt::NoContextMenu);
    }
    return row;
}

// The key depends on the visitor's name but is kept until m_defaultAvatar is emptied, so whoever
// switches to another session has to empty it.
QString MessageColumn::sessionDefaultAvatar()
{
    // The same for every bubble of the session, and not cheap to find: worked out once.
    if (m_defaultAvatar.isEmpty())
        m_defaultAvatar = defaultAvatarKey(m_session.visitorName);
    return m_defaultAvatar;
}

// Makes the widget for the message's type as a child of the row. A type other than "image" or
// "file" is shown as text.
QWidget *MessageColumn::createContent(QWidget *row, const ChatMessage &message, bool mine)
{
    if (message.type == QLatin1String("image")) {
        auto *label = new QLabel(row);
        label->setObjectName(QStringLiteral("bubbleImage"));
        label->setTextFormat(Qt::PlainText);
        label->setText(QStringLiteral("加载中…"));
        // The size is fixed before the picture is there, so the rows around it don't move when it
        // arrives.
        label->setFixedSize(kBubblePicture, kBubblePicture);
        label->setAlignment(Qt::AlignCenter);
        label->setCursor(Qt::PointingHandCursor);
        // loadPendingPicture reads the path back from this property, so it has to be set before
        // the label can be painted.
        label->setProperty("imgPath", message.filePath);
        label->installEventFilter(this);
        label->setStyleSheet(
            QStringLiteral("background:#ffffff;border:1px solid #ececec;border-radius:10px;color:#999;"));
        // Comes after the loading text is set, because a picture found in the cache replaces that
        // text within this call.
        loadBubblePicture(label, message.filePath);
        return label;
    }
    if (message.type == QLatin1String("file")) {
        // A push button shows its text as it is: a file name is never read as markup. The mark is
        // drawn, so no emoji font is needed.
        auto *button = new FileBubbleButton(withoutBidiControls(message.fileName), message.fileSize, row);
        button->setObjectName(QStringLiteral("bubbleFile"));
        button->setStyleSheet(
            QStringLiteral("QPushButton{background:#f5f5f5;border:1px solid #e8e8e8;border-radius:10px;padding:10px "
                           "14px;text-align:left;color:#333;}QPushButton:hover{background:#eeeeee;}"));
        // Copies for the click handler, which outlives the message reference. The name is kept as
        // it was sent; only the button's caption has its bidi controls removed.
        const QString filePath = message.filePath;
        const QString fileName = message.fileName;
        connect(button, &QPushButton::clicked, this, [this, filePath, fileName] { openFile(filePath, fileName); });
        return button;
    }

    auto *label = new BubbleTextLabel(row);
    label->setObjectName(QStringLiteral("bubbleText"));
    // Failure is looked at before the sender, so a failed message of the agent turns grey instead
    // of green.
    if (message.sendFailed)
        label->setStyleSheet(QLatin1String(kFailedTextStyle));
    else if (!mine)
        label->setStyleSheet(QLatin1String(kVisitorTextStyle));
    else
        label->setStyleSheet(QLatin1String(kAgentTextStyle));
    label->setWordWrap(true);
    label->setMaximumWidth(380);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    // The label must not open links by itself: they come through linkActivated below, where
    // isOpenableLink can refuse them.
    label->setOpenExternalLinks(false);
    // The only markup is what bubbleTextHtml makes; it escapes everything else.
    label->setTextFormat(Qt::RichText);
    label->setText(bubbleTextHtml(message.content, 20));
    connect(label, &QLabel::linkActivated, this, [this](const QString &link) {
        const QUrl url(link);
        if (isOpenableLink(url))
            m_desktop->openUrl(url);
    });
    return label;
}

// Takes one of three ways: an existing local file comes from the cache or waits for its first
// paint, a fetchable address is downloaded, and anything else gets the placeholder text.
void MessageColumn::loadBubblePicture(QLabel *label, const QString &filePath)
{
    if (!isRemoteText(filePath) && QFileInfo::exists(filePath)) {
        QPixmap picture;
        if (QPixmapCache::find(pictureCacheKey(filePath, devicePixelRatioF()), &picture))
            setBubblePicture(label, picture);
        else
            // Decoded when first painted: a long conversation opens without decoding the
            // pictures that nobody scrolls up to.
            label->setProperty(kPicturePending, true);
        return;
    }
    const QUrl url = toOpenableUrl(filePath);
    if (!isFetchableUrl(url)) {
        // A local path with nothing there: no request is ever made for it.
        label->setText(QStringLiteral("[图片]"));
        return;
    }
    QNetworkReply *reply = m_imageLoader->get(QNetworkRequest(url));
    // The row may be deleted while the download runs; the guarded pointer then turns null and the
    // result is dropped.
    const QPointer<QLabel> target(label);
    // A reply that was started under an earlier generation is ignored when it finishes, even if
    // its label still exists.
    const quint64 generation = m_generation;
    // The label is the context object, so the connection ends with it and the plain pointer in the
    // handler stays valid. The total may be unknown, in which case the text is left without a
    // percentage.
    connect(reply, &QNetworkReply::downloadProgress, label, [label](qint64 received, qint64 total) {
        if (total > 0 && label->pixmap(Qt::ReturnByValue).isNull())
            label->setText(QStringLiteral("加载中… %1%").arg(int(received * 100 / total)));
    });
    // Bound to this and not to the label, so the reply is still read and released when the label
    // has gone.
    connect(reply, &QNetworkReply::finished, this, [this, reply, target, generation] {
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        if (!target || generation != m_generation)
            return;
        // A body that is no picture, such as an error page, decodes to a null image, so no
        // separate branch for a failed request is needed here.
        const QImage image = QImage::fromData(body);
        setBubblePicture(target, fittedPicture(image, kBubblePictureSize, devicePixelRatioF()));
    });
}

void MessageColumn::loadPendingPicture(QLabel *label)
{
    // An invalid value removes the property, so later paints don't decode the file again.
    label->setProperty(kPicturePending, QVariant());
    const QString path = label->property("imgPath").toString();
    // The ratio goes into both the decoding and the cache key. loadBubblePicture looks the picture
    // up with the same key when the row is built again.
    const qreal dpr = devicePixelRatioF();
    const QPixmap picture = fittedPicture(readBubblePicture(path, dpr), kBubblePictureSize, dpr);
    // A file that can't be decoded is not cached, so it gets another try when its row is rebuilt.
    if (!picture.isNull())
        QPixmapCache::insert(pictureCacheKey(path, dpr), picture);
    // This picture came on screen, perhaps because the agent scrolls up through the history:
    // pulling the view to the bottom then would take it away from under them.
    setBubblePicture(label, picture, m_atBottom);
}

// Every way of loading a bubble picture ends here. A null pixmap becomes the placeholder text, so
// callers may pass on a failed result as it is.
void MessageColumn::setBubblePicture(QLabel *label, const QPixmap &picture, bool scroll)
{
    if (picture.isNull()) {
        label->setText(QStringLiteral("[图片]"));
    } else {
        label->setText(QString());
        label->setPixmap(picture);
    }
    // Starting a timer that is already running restarts it, so pictures arriving close together
    // share one timeout.
    if (scroll)
        m_scrollTimer->start();
}

// Shows the dialog with a loading text first and fills it through fitPreview, at once for a local
// file or when the reply is finished. An empty path does nothing.
void MessageColumn::openImagePreview(const QString &path)
{
    if (path.isEmpty())
        return;
    // The dialog and its label are built on first use and kept for later previews.
    if (!m_previewDialog) {
        m_previewDialog = new QDialog(this);
        m_previewDialog->setObjectName(QStringLiteral("imagePreview"));
        m_previewDialog->setWindowTitle(QStringLiteral("图片预览"));
        m_previewDialog->setWindowFlags(m_previewDialog->windowFlags() & ~Qt::WindowContextHelpButtonHint);
        auto *layout = new QVBoxLayout(m_previewDialog);
        layout->setContentsMargins(0, 0, 0, 0);
        m_previewLabel = new QLabel(m_previewDialog);
        m_previewLabel->setObjectName(QStringLiteral("previewLabel"));
        m_previewLabel->setAlignment(Qt::AlignCenter);
        m_previewLabel->setStyleSheet(QStringLiteral("background:#1e1e1e;color:#cccccc;"));
        layout->addWidget(m_previewLabel);
    }
    // Setting a text also drops the picture of the previous preview.
    m_previewLabel->setText(QStringLiteral("加载中…"));
    m_previewDialog->show();

    if (!isRemoteText(path) && QFileInfo::exists(path)) {
        fitPreview(QImage(path));
        return;
    }
    const QUrl url = toOpenableUrl(path);
    if (!isFetchableUrl(url)) {
        // A null image makes fitPreview show the failure text; no request is sent.
        fitPreview(QImage());
        return;
    }
    QNetworkReply *reply = m_imageLoader->get(QNetworkRequest(url));
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        fitPreview(QImage::fromData(body));
    });
}

// Puts the picture in and fits the dialog to it and to the screen area. A null image shows the
// failure text and leaves the dialog's size and place as they are.
void MessageColumn::fitPreview(const QImage &image)
{
    if (image.isNull()) {
        m_previewLabel->setText(QStringLiteral("图片加载失败"));
        return;
    }
    const PreviewGeometry geometry = previewGeometry(image.size(), m_desktop->screenArea());
    m_previewLabel->setPixmap(fittedPicture(image, geometry.pictureSize, m_previewLabel->devicePixelRatioF()));
    // The dialog's minimum still holds the previous picture until its layout runs.
    m_previewDialog->layout()->activate();
    m_previewDialog->resize(geometry.dialogRect.size());
    m_previewDialog->move(geometry.dialogRect.topLeft());
}

// A local file stored as "ab12" for a message named "report.pdf" is opened through a copy with
// that name. A remote file, or a local one that already has the right name, is opened directly.
void MessageColumn::openFile(const QString &filePath, const QString &fileName)
{
    if (filePath.isEmpty())
        return;
    // A cached file is named by its key; the program that opens it should see its real name.
    if (!isRemoteText(filePath) && !fileName.isEmpty() && QFileInfo(filePath).fileName() != fileName) {
        const QString copy = CsStore::openableCopy(filePath, fileName);
        // Without a copy the file is still opened, under its stored name.
        if (!copy.isEmpty()) {
            m_desktop->openUrl(QUrl::fromLocalFile(copy));
            return;
        }
    }
    m_desktop->openUrl(toOpenableUrl(filePath));
}

// Reads message.filePath as a local file; showMessageMenu offers the action only when there is
// one.
void MessageColumn::saveFileAs(const ChatMessage &message)
{
    // A message without a file name falls back to the name of the stored file. The result is a
    // suggestion that the agent may change in the dialog.
    const QString suggested = safeFileName(
        withoutBidiControls(message.fileName.isEmpty() ? QFileInfo(message.filePath).fileName() : message.fileName));
    const QString target = m_desktop->saveFileName(this, QStringLiteral("另存为"), suggested, QString());
    // An empty target means the dialog was cancelled. Saving onto the source must stop here,
    // because the removal below would delete the very file that is to be copied.
    if (target.isEmpty() || target == message.filePath)
        return;
    // The dialog asked before replacing a file of that name.
    QFile::remove(target);
    // QFile::copy does not overwrite, so a file of that name has to be gone by now.
    QFile::copy(message.filePath, target);
}

// Adds just the actions that fit the message's state, runs the menu and turns the choice into a
// signal or a direct action. Actions that don't fit stay null.
void MessageColumn::showMessageMenu(const ChatMessage &message, const QString &copyText, const QPoint &globalPos)
{
    auto *menu = new QMenu(this);
    menu->setStyleSheet(QLatin1String(kMenuStyle));
    // Takes an id of zero or below as well as the flag, so a message with a positive id gets the
    // normal menu even if it is marked as failed.
    const bool failed = message.sendFailed && message.id <= 0;
    const bool queued = failed && message.queued;
    // A queued message has no resend entry, as it goes out by itself; if it is text, it can be
    // taken back for editing instead.
    QAction *resendAction = failed && !queued && !m_readOnly ? menu->addAction(QStringLiteral("重新发送")) : nullptr;
    QAction *editAction = queued && !m_readOnly && message.type == QLatin1String("text")
                              ? menu->addAction(QStringLiteral("重新编辑"))
                              : nullptr;
    QAction *copyAction = copyText.isEmpty() || failed ? nullptr : menu->addAction(QStringLiteral("复制"));
    // Saving needs a regular file on this disk, so a picture known only by its address has no such
    // entry.
    const bool savable = !failed && (message.type == QLatin1String("file") || message.type == QLatin1String("image")) &&
                         !isRemoteText(message.filePath) && QFileInfo(message.filePath).isFile();
    QAction *saveAction = savable ? menu->addAction(QStringLiteral("另存为…")) : nullptr;
    const int index = indexOfMessage(message.id);
    // A message no longer in the list has a negative index, and the test for it comes before
    // m_mine is asked. Text of blanks alone is not offered as a canned reply.
    const bool ownText = !failed && index >= 0 && m_mine.value(index) && message.type == QLatin1String("text") &&
                         !message.content.trimmed().isEmpty();
    QAction *cannedAction = ownText && !m_readOnly ? menu->addAction(QStringLiteral("存为快捷回复")) : nullptr;
    QString deleteText = failed ? QStringLiteral("删除") : QStringLiteral("删除该条记录");
    if (queued)
        deleteText = QStringLiteral("取消发送");
    QAction *deleteAction = m_readOnly ? nullptr : addDangerAction(menu, deleteText);
    // Happens in read-only mode, for example with a failed message: resending, editing, copying,
    // saving and deleting are all ruled out, so no empty menu pops up.
    if (menu->actions().isEmpty()) {
        menu->deleteLater();
        return;
    }

    QAction *chosen = m_desktop->runMenu(menu, globalPos);
    // The test for a null choice is needed in each branch: a dismissed menu gives null, which
    // would otherwise equal the first action that was not added.
    if (chosen && chosen == copyAction)
        QApplication::clipboard()->setText(copyText);
    else if (chosen && chosen == resendAction)
        emit resendMessageRequested(message.id);
    else if (chosen && chosen == editAction)
        emit editBackRequested(message.id);
    else if (chosen && chosen == saveAction)
        saveFileAs(message);
    else if (chosen && chosen == cannedAction)
        emit saveAsCannedReplyRequested(message.content);
    else if (chosen && chosen == deleteAction)
        emit deleteMessageRequested(message.id);
    // The menu is a child of this widget and would stay until the widget's end if it were not
    // released after each use.
    menu->deleteLater();
}

// Reads its numbers from m_transfers, so the transfer has to be recorded before the call. The
// caller places the bar in the row's column.
QWidget *MessageColumn::createTransferBar(QWidget *row, qint64 id)
{
    const Transfer transfer = m_transfers.value(id);
    auto *bar = new QWidget(row);
    bar->setObjectName(QStringLiteral("transferBar"));
    bar->setFixedWidth(kBubblePicture);
    auto *rows = new QVBoxLayout(bar);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    rows->addLayout(layout);
    auto *progress = new QProgressBar(bar);
    progress->setObjectName(QStringLiteral("transferProgress"));
    progress->setRange(0, 100);
    progress->setTextVisible(false);
    progress->setFixedHeight(6);
    progress->setStyleSheet(QStringLiteral("QProgressBar{background:#e6e6e6;border:none;border-radius:3px;}"
                                           "QProgressBar::chunk{background:" CS_ACCENT_GREEN ";border-radius:3px;}"));
    layout->addWidget(progress, 1, Qt::AlignVCenter);
    auto *percent = new QLabel(bar);
    percent->setObjectName(QStringLiteral("transferPercent"));
    percent->setTextFormat(Qt::PlainText);
    percent->setStyleSheet(QStringLiteral("color:#999;font-size:11px;background:transparent;"));
    // As wide as "100%" from the start, so the bar does not shrink as the number grows.
    percent->setMinimumWidth(percent->fontMetrics().horizontalAdvance(QStringLiteral("100%")) + 2);
    layout->addWidget(percent);
    // The button is decided on when the bar is built, which is why setTransferProgress replaces
    // the bar when cancellable changes.
    if (transfer.cancellable) {
        auto *cancel = new QPushButton(QStringLiteral("取消"), bar);
        cancel->setObjectName(QStringLiteral("transferCancel"));
        cancel->setCursor(Qt::PointingHandCursor);
        cancel->setFlat(true);
        cancel->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;color:#576b95;"
                                             "font-size:12px;padding:0 2px;}QPushButton:hover{color:#e53935;}"));
        connect(cancel, &QPushButton::clicked, this, [this, id] { emit cancelTransferRequested(id); });
        layout->addWidget(cancel);
    }
    // Below the bar: a bubble is too narrow for both sizes beside it.
    auto *size = new QLabel(bar);
    size->setObjectName(QStringLiteral("transferSize"));
    size->setTextFormat(Qt::PlainText);
    size->setStyleSheet(QStringLiteral("color:#999;font-size:11px;background:transparent;"));
    rows->addWidget(size);
    // The first values go in the same way as later updates, and only now that the parts exist to
    // be found by name.
    showTransfer(bar, transfer.done, transfer.total);
    return bar;
}

QWidget *MessageColumn::shownBubble(qint64 id) const
{
    const int index = indexOfMessage(id);
    // m_rows holds the shown messages alone and starts at m_firstShown: with m_firstShown at 50,
    // message 57 is in row 7. An unknown message or one not shown gives null.
    return index >= 0 && isShown(index) ? m_rows.at(index - m_firstShown).bubble : nullptr;
}

// Records the progress first, then updates the bar on screen, if any. For a message not shown the
// record is enough, as createBubble adds the bar when it builds the row.
void MessageColumn::setTransferProgress(qint64 id, qint64 done, qint64 total, bool cancellable)
{
    const auto known = m_transfers.constFind(id);
    // Compared before the insert, which overwrites the old entry and may leave the iterator
    // invalid.
    const bool sameKind = known != m_transfers.constEnd() && known->cancellable == cancellable;
    m_transfers.insert(id, {done, total, cancellable});
    QWidget *bubble = shownBubble(id);
    const int index = indexOfMessage(id);
    // The bubble is tested first: a non-null bubble proves that the index is in range for
    // m_messages.
    if (!bubble || m_messages.at(index).sendFailed)
        return;
    QWidget *bar = bubble->findChild<QWidget *>(QStringLiteral("transferBar"));
    if (bar && sameKind) {
        showTransfer(bar, done, total);
        return;
    }
    // The bar goes into the row it belongs to; the bubble itself stays as it is.
    auto *column = bubble->findChild<QVBoxLayout *>(QStringLiteral("bubbleColumn"));
    if (!column)
        return;
    // Taken before the row changes height, so endRowChange has the old position to work from.
    // Nothing may return between beginRowChange and endRowChange.
    const Anchor anchor = scrollAnchor(index);
    beginRowChange();
    if (bar)
        dropWidget(bar);
    QWidget *added = createTransferBar(bubble, id);
    // Position 1 is right below the content and above a mark, the place createBubble gives the
    // bar.
    column->insertWidget(1, added, 0, m_mine.at(index) ? Qt::AlignRight : Qt::AlignLeft);
    // A child added to a row already on screen starts hidden; it is shown here so that it counts
    // before endRowChange runs.
    added->show();
    endRowChange(anchor);
}

void MessageColumn::endTransfer(qint64 id)
{
    // An id with no transfer ends here, so calling this twice for the same message does no harm.
    if (!m_transfers.remove(id))
        return;
    QWidget *bubble = shownBubble(id);
    QWidget *bar = bubble ? bubble->findChild<QWidget *>(QStringLiteral("transferBar")) : nullptr;
    if (!bar)
        return;
    // A bar was found, so the message is shown and its index is valid.
    const Anchor anchor = scrollAnchor(indexOfMessage(id));
    beginRowChange();
    dropWidget(bar);
    endRowChange(anchor);
}

void MessageColumn::dropWidget(QWidget *widget)
{
    // Out of the row at once, for the layout and for anyone looking; deleted once its signals are done.
    widget->hide();
    // Once it has no parent, findChild on the bubble can't return this bar in place of the new
    // one, which carries the same name.
    widget->setParent(nullptr);
    widget->deleteLater();
}

void MessageColumn::clearTransfers()
{
    // The ids are copied first because endTransfer removes entries from m_transfers while the loop
    // runs.
    const QList<qint64> ids = m_transfers.keys();
    for (qint64 id : ids)
        endTransfer(id);
}
