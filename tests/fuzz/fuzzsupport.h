#pragma once
// What the fuzz targets share: a home of their own with Qt's test paths and the offscreen
// platform, so that no input ever reaches the real home folder, and a check that aborts, so that
// libFuzzer (and the plain replay main) report a broken property as a crash.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                         \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

namespace Fuzz {

// Called once, before any Qt object asks for a path. The folder lives in TMPDIR and goes at exit.
inline void usePrivateHome()
{
    // Under ctest TMPDIR lies in /tmp, which may have been cleared since configuring.
    QDir().mkpath(QDir::tempPath());
    static QTemporaryDir home(QDir::tempPath() + QStringLiteral("/cs-fuzz-XXXXXX"));
    if (!home.isValid()) {
        std::fprintf(stderr, "cannot create a private home in %s\n", qPrintable(QDir::tempPath()));
        std::abort();
    }
    const QByteArray path = QFile::encodeName(home.path());
    qputenv("HOME", path);
    qputenv("XDG_CONFIG_HOME", path + "/.config");
    qputenv("XDG_DATA_HOME", path + "/.local/share");
    qputenv("XDG_CACHE_HOME", path + "/.cache");
    QDir().mkpath(home.filePath(QStringLiteral("runtime")));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", path + "/runtime");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
}

inline QCoreApplication *&application()
{
    static QCoreApplication *app = nullptr;
    return app;
}

// The application object of the program's identity. libFuzzer ends the process with it alive;
// the plain replay main ends it first, as a program's main would, so that its leak check at exit
// sees what a test's would.
template <typename App> App *startApplication()
{
    usePrivateHome();
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    auto *app = new App(argc, argv);
    application() = app;
    QCoreApplication::setApplicationName(QStringLiteral("Korvanesti在线客服"));
    return app;
}

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

} // namespace Fuzz

// Called by the replay main, if there, after the last input.
extern "C" __attribute__((used)) inline void csFuzzCleanup()
{
    delete Fuzz::application();
    Fuzz::application() = nullptr;
}
