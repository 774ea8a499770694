#pragma once

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <QStringList>

// Built-in avatars are named by keys such as "male/07.gif" or "female/70.gif"; the key is the
// picture's path below ":/vesk/avatar/".

QStringList maleAvatarKeys();
QStringList femaleAvatarKeys();
// The male keys followed by the female keys.
QStringList allAvatarKeys();

// A stable built-in key for someone without an avatar of their own; the empty seed gives "male/01.gif".
QString defaultAvatarKey(const QString &seed);

// The avatar drawn as a rounded square of size x size logical pixels, at `dpr` device pixels per
// logical pixel (0: the screen's). A key without a picture comes out as a flat grey square.
// Results are cached for the life of the process.
QPixmap avatarPixmap(const QString &key, int size, qreal dpr = 0);

// The modal grid of all built-in avatars, male and female side by side.
class AvatarPickerDialog : public QDialog
{
    Q_OBJECT
public:
    explicit AvatarPickerDialog(const QString &currentKey, QWidget *parent = nullptr);

    QString currentKey() const { return m_currentKey; }

signals:
    void avatarSelected(QString key);

private:
    QWidget *buildColumn(const QString &title, const QStringList &keys);
    void onAvatarClicked(const QString &key);

    QString m_currentKey;
};
