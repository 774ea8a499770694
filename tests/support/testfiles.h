/*
 * Draws a PNG in memory and moves byte arrays to and from disk. The file helpers report failure
 * only through what they return, so callers check for false or an empty path.
 */
#pragma once

// Small file and data makers the tests share.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QSize>
#include <QString>
#include <QTemporaryDir>

inline QString u8(const char *s)
{
    return QString::fromUtf8(s);
}

inline QByteArray pngBytes(const QSize &size = QSize(8, 6), const QColor &color = QColor(7, 193, 96))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Truncating drops older, longer content, and a short write counts as failure.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The file's path, or empty when it could not be written.
inline QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    return writeFile(path, bytes) ? path : QString();
}

// A file that cannot be opened and an empty file both give an empty array, so this cannot tell
// them apart.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
