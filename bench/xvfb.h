#pragma once
// An X server of the benchmark's own, so the program can be measured on the xcb platform as well
// as offscreen: Xvfb picks a free display and says which (-displayfd), and ends with the object.
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <cstdio>

class BenchXvfb
{
public:
    BenchXvfb() = default;
    BenchXvfb(const BenchXvfb &) = delete;
    BenchXvfb &operator=(const BenchXvfb &) = delete;
    ~BenchXvfb()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // ":N" once running; empty, with a line on stderr saying why, when there is no X server to use.
    QString start()
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (program.isEmpty()) {
            std::fprintf(stderr, "Xvfb is not installed: the xcb runs are left out.\n");
            return QString();
        }
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(program, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                  QStringLiteral("0"), QStringLiteral("1920x1080x24"), QStringLiteral("-nolisten"),
                                  QStringLiteral("tcp")});
        QByteArray said;
        while (!said.contains('\n') && m_process.waitForReadyRead(10000))
            said += m_process.readAllStandardOutput();
        bool number = false;
        const int display = said.trimmed().toInt(&number);
        if (!number) {
            std::fprintf(stderr, "Xvfb did not start: the xcb runs are left out.\n");
            return QString();
        }
        m_display = QStringLiteral(":%1").arg(display);
        return m_display;
    }

    QString display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};

// The platforms to measure on: offscreen, and xcb once xvfb runs (its display in *display).
inline QStringList benchPlatforms(BenchXvfb &xvfb, QString *display)
{
    *display = xvfb.start();
    QStringList platforms{QStringLiteral("offscreen")};
    if (!display->isEmpty())
        platforms.append(QStringLiteral("xcb"));
    return platforms;
}
