/*
 * Provides the main() of a test program and the folders it needs before Qt starts. The order in
 * the macro matters: the platform is set before QApplication is built, because the constructor
 * loads the platform plugin, and "offscreen" is used only when the environment names none. The
 * folders and the standard-paths test mode also come before the application and the test object,
 * whose members may already ask for paths.
 */
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

// The home, runtime and temporary folders the test command names, made again when /tmp was
// cleared since the build was configured.
inline void csMakeTestFolders()
{
    // An unset or empty variable is skipped, and mkpath() succeeds on a folder that already
    // exists, so this can run at each start.
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty())
        QDir().mkpath(home);
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Only a runtime folder made here gets its permissions set, to the owner alone as
    // XDG_RUNTIME_DIR requires; one that already exists keeps its own.
    if (!runtime.isEmpty() && !QFileInfo::exists(runtime) && QDir().mkpath(runtime))
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // QTemporaryDir does not create the folder above its own, so without this one a fixture's
    // temporary folder would be invalid.
    const QString temporary = qEnvironmentVariable("TMPDIR");
    if (!temporary.isEmpty())
        QDir().mkpath(temporary);
}

// Like QTEST_MAIN, but with the application identity of the program and Qt's standard-paths
// test mode switched on before anything asks for a path.
#define CS_TEST_MAIN(TestObject)                                                                                       \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        qputenv("QT_QPA_PLATFORM",                                                                                     \
                qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));          \
        csMakeTestFolders();                                                                                           \
        QStandardPaths::setTestModeEnabled(true);                                                                      \
        QApplication app(argc, argv);                                                                                  \
        QApplication::setApplicationName(QStringLiteral("Korvanesti在线客服"));                                        \
        QApplication::setQuitOnLastWindowClosed(false);                                                                \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                       \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }
