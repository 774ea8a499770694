#pragma once
// The real program started in a profile of its own (--data-dir) against a chosen session bus, with
// its start-up milestones on standard error, and a bound config.ini for it to start with.

#include <QProcess>
#include <QSettings>
#include <QTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/types.h>
#endif

inline void writeBoundProfile(const QString &folder, const QString &siteUrl, const QString &agentName,
                              const QString &plainKey)
{
    QSettings s(folder + QStringLiteral("/config.ini"), QSettings::IniFormat);
    s.setValue(QStringLiteral("cs/bound"), true);
    s.setValue(QStringLiteral("cs/siteUrl"), siteUrl);
    s.setValue(QStringLiteral("cs/agentName"), agentName);
    s.setValue(QStringLiteral("cs/key"), plainKey);
}

inline QSettings profileFile(const QString &folder)
{
    return QSettings(folder + QStringLiteral("/config.ini"), QSettings::IniFormat);
}

class ProgramRun
{
public:
    ProgramRun(const QString &program, const QString &dataFolder, const QString &busAddress)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("CS_STARTUP_TRACE"), QStringLiteral("1"));
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { m_errors += m_process.readAllStandardError(); });
        m_process.start(program, {QStringLiteral("--data-dir"), dataFolder});
    }
    ~ProgramRun() { stop(); }

    // Until standard error holds `line`, bounded.
    bool waitForLine(const QByteArray &line, int timeoutMs = 20000)
    {
        return QTest::qWaitFor([this, &line] { return m_errors.contains(line); }, timeoutMs);
    }
    // The credential store has answered all it was asked about the key.
    bool waitForKeySettled() { return waitForLine("startup key-in-"); }
    bool keySettledInFile() const { return m_errors.contains("startup key-in-file"); }
    QByteArray errors() const { return m_errors; }

#ifdef Q_OS_UNIX
    // Sends `signal` to the program (this run's own process only) and waits for it to end.
    bool endWith(int signal, int timeoutMs = 20000)
    {
        if (m_process.state() == QProcess::NotRunning || ::kill(pid_t(m_process.processId()), signal) != 0)
            return false;
        return m_process.waitForFinished(timeoutMs);
    }
#endif
    QProcess::ExitStatus exitStatus() const
    {
        return m_process.exitStatus();
    }
    int exitCode() const
    {
        return m_process.exitCode();
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

private:
    QProcess m_process;
    QByteArray m_errors;
};
