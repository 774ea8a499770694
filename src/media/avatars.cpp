#include "media/avatars.h"

#include "theme/palette.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariant>

#include <cmath>

namespace {

// Has to match the images in each resource folder: a key without an image draws as a grey square.
// It also sets the divisor in defaultAvatarKey, so changing it gives most seeds another avatar.
constexpr int kAvatarsPerGender = 70;
constexpr int kPickerIconSize = 48;
constexpr int kPickerColumns = 5;

QStringList keysFor(const QString &prefix)
{
    QStringList keys;
    keys.reserve(kAvatarsPerGender);
    // Numbers start at 1 and are padded to two digits: 1 gives "male/01.gif", 70 gives
    // "male/70.gif".
    for (int i = 1; i <= kAvatarsPerGender; ++i)
        keys << QStringLiteral("%1/%2.gif").arg(prefix).arg(i, 2, 10, QLatin1Char('0'));
    return keys;
}

// Lives until the process ends; entries are never replaced, so a key always draws the same.
QHash<QString, QPixmap> &avatarCache()
{
    static QHash<QString, QPixmap> cache;
    return cache;
}

} // namespace

QStringList maleAvatarKeys()
{
    return keysFor(QStringLiteral("male"));
}

QStringList femaleAvatarKeys()
{
    return keysFor(QStringLiteral("female"));
}

// The order matters to defaultAvatarKey, which picks by position: 0 to 69 are male, 70 to 139
// female.
QStringList allAvatarKeys()
{
    return maleAvatarKeys() + femaleAvatarKeys();
}

QString defaultAvatarKey(const QString &seed)
{
    // Every session of every poll asks; the 140 keys are made once.
    static const QStringList keys = allAvatarKeys();
    if (seed.isEmpty())
        return keys.first();
    // The explicit seed 0 keeps Qt's random per-process hash seed out, so a name gets the same
    // avatar after a restart. The unsigned type keeps the remainder from being negative: a hash of
    // 1000 leaves 20, which is "male/21.gif".
    const quint32 hash = quint32(qHash(seed, 0));
    return keys.at(int(hash % quint32(keys.size())));
}

QPixmap avatarPixmap(const QString &key, int size, qreal dpr)
{
    if (dpr <= 0)
        dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    const QString cacheKey = key + QLatin1Char('@') + QString::number(size) + QLatin1Char('x') + QString::number(dpr);
    QHash<QString, QPixmap> &cache = avatarCache();
    const auto hit = cache.constFind(cacheKey);
    if (hit != cache.constEnd())
        return hit.value();

    QPixmap source(QStringLiteral(":/vesk/avatar/") + key);
    // An unknown or empty key gets a grey square, which is cached like an avatar.
    if (source.isNull()) {
        source = QPixmap(64, 64);
        source.fill(QColor(0xc9, 0xcd, 0xd4));
    }
    // Drawn from twice the device size so that the rounded edge stays smooth.
    const int device = qRound(size * dpr);
    // Size 38 at a ratio of 1.5 makes 57 device pixels, so 114 here. An image that is not square
    // is enlarged until it covers the square; what sticks out on the right or at the bottom is
    // left off by the source rectangle below.
    const QPixmap scaled =
        source.scaled(2 * device, 2 * device, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);

    QPixmap result(device, device);
    result.setDevicePixelRatio(dpr);
    // A new pixmap has undefined content, and the corners outside the clip are never painted.
    result.fill(Qt::transparent);
    {
        // The block ends the painter before the pixmap is copied into the cache.
        QPainter p(&result);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        // The radius grows with the size: 38 gives 10, and the picker's 48 gives 12, the radius of
        // its buttons.
        const qreal radius = std::lround(0.26 * size);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(0, 0, size, size), radius, radius, Qt::AbsoluteSize);
        p.setClipPath(clip, Qt::ReplaceClip);
        // The target is in logical pixels, since the result carries the ratio; the source
        // rectangle counts the enlarged image's own pixels.
        p.drawPixmap(QRectF(0, 0, size, size), scaled, QRectF(0, 0, 2 * device, 2 * device));
    }
    cache.insert(cacheKey, result);
    return result;
}

AvatarPickerDialog::AvatarPickerDialog(const QString &currentKey, QWidget *parent)
    : QDialog(parent)
    , m_currentKey(currentKey)
{
    setWindowTitle(QStringLiteral("选择头像"));
    setMinimumSize(660, 520);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setStyleSheet(QStringLiteral("QDialog{background:#f5f5f5;}QScrollArea{background:transparent;border:none;}"));

    auto *layout = new QVBoxLayout(this);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    layout->addWidget(scroll);

    auto *content = new QWidget(scroll);
    auto *columns = new QHBoxLayout(content);
    // buildColumn reads m_currentKey to check the right button, so the key has to be set before
    // this, as the initialiser list does.
    columns->addWidget(buildColumn(QStringLiteral("男生头像"), maleAvatarKeys()));
    columns->addWidget(buildColumn(QStringLiteral("女生头像"), femaleAvatarKeys()));
    scroll->setWidget(content);
    // As wide as both columns with the vertical scroll bar beside them: at 660 the fifth
    // avatar of the second column was cut off behind a horizontal scroll bar.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    const QMargins margins = layout->contentsMargins();
    // Measured only after both columns are in place, as the content's size hint comes from them.
    const int width = content->sizeHint().width() + scroll->verticalScrollBar()->sizeHint().width() +
                      2 * scroll->frameWidth() + margins.left() + margins.right();
    resize(qMax(minimumWidth(), width), minimumHeight());
}

QWidget *AvatarPickerDialog::buildColumn(const QString &title, const QStringList &keys)
{
    auto *column = new QWidget(this);
    auto *layout = new QVBoxLayout(column);
    auto *titleLabel = new QLabel(title, column);
    titleLabel->setStyleSheet(
        QStringLiteral("font-weight:600;color:#1a1a1a;padding:8px 4px;font-size:15px;background:transparent;"));
    layout->addWidget(titleLabel);

    auto *grid = new QGridLayout;
    grid->setSpacing(8);
    layout->addLayout(grid);

    // Each column has its own group, so a click here unchecks nothing in the other column; that
    // does not show, because the click closes the dialog.
    auto *group = new QButtonGroup(this);
    group->setExclusive(true);
    for (int i = 0; i < keys.size(); ++i) {
        const QString &key = keys.at(i);
        auto *button = new QPushButton(column);
        button->setCheckable(true);
        button->setFixedSize(58, 58);
        button->setIcon(QIcon(avatarPixmap(key, kPickerIconSize)));
        button->setIconSize(QSize(kPickerIconSize, kPickerIconSize));
        button->setProperty("avatarKey", key);
        button->setStyleSheet(
            QStringLiteral("QPushButton{background:#ffffff;border:1px solid #ececec;border-radius:12px;}"
                           "QPushButton:hover{border-color:" CS_ACCENT_GREEN ";background:#f2fbf6;}"
                           "QPushButton:checked{background:" CS_ACCENT_GREEN ";border-color:" CS_ACCENT_GREEN ";}"));
        button->setChecked(key == m_currentKey);
        group->addButton(button);
        // Fills row by row: index 7 lands in row 1, column 2, both counted from 0.
        grid->addWidget(button, i / kPickerColumns, i % kPickerColumns);
        // Captured by value: key refers into the caller's list, which is gone by the time of a
        // click.
        connect(button, &QPushButton::clicked, this, [this, key] { onAvatarClicked(key); });
    }
    // Takes up the spare height, so that the avatars stay together at the top.
    layout->addStretch(1);
    return column;
}

// Emits before accepting, so the receiver has stored the avatar while the dialog is still open.
void AvatarPickerDialog::onAvatarClicked(const QString &key)
{
    m_currentKey = key;
    emit avatarSelected(key);
    accept();
}
