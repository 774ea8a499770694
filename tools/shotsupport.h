#pragma once
// What the picture tools share: a failure said on stderr, a bounded wait, and a picture of a
// widget on a light desk (a translucent dialog's shadow shows against it).

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QWidget>

#include <cstdio>
#include <functional>

// Says `what` went wrong, under the tool's name; false, for the caller to return.
inline bool shotFailed(const char *what)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()), what);
    return false;
}

inline bool waitForShot(const std::function<bool()> &done, const char *what, int timeoutMs = 20000)
{
    return QTest::qWaitFor(done, timeoutMs) || shotFailed(what);
}

inline bool saveOnDesk(QWidget &widget, const QString &path)
{
    const QPixmap shot = widget.grab();
    QImage desk(shot.size(), QImage::Format_ARGB32);
    desk.fill(QColor(0xe9, 0xe9, 0xe9));
    QPainter p(&desk);
    p.drawPixmap(0, 0, shot);
    p.end();
    return desk.save(path);
}
