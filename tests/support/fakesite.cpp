#include "support/fakesite.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QMetaObject>
#include <QUrl>

#include <httplib.h>

#include <csignal>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <pthread.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace {

bool startsWithNoCase(const QByteArray &text, const char *prefix)
{
    const QByteArray p(prefix);
    return text.size() >= p.size() && text.left(p.size()).toLower() == p.toLower();
}

// The first header of that name wins. A missing header and one with an empty value look the same
// here; FakeRequest::hasHeader() tells them apart.
QByteArray headerIn(const FakeHeaders &headers, const QByteArray &name)
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

// Parameters of a header value such as `form-data; name="a"; filename="b"`. Quoted values are
// taken as they stand: no escapes, since form encoders percent-encode instead.
QMap<QByteArray, QByteArray> headerParams(const QByteArray &value, QList<QByteArray> *present = nullptr)
{
    QMap<QByteArray, QByteArray> params;
    // Everything before the first semicolon is the main value and is skipped. Without a semicolon
    // the loop never starts and the map stays empty.
    int i = value.indexOf(';');
    while (i >= 0 && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
            ++i;
        int eq = i;
        while (eq < value.size() && value[eq] != '=' && value[eq] != ';')
            ++eq;
        // Keys are lowercased, so `Boundary=x` is found by asking for "boundary".
        const QByteArray key = value.mid(i, eq - i).trimmed().toLower();
        QByteArray param;
        // For a parameter without '=', eq already stands on the next semicolon or at the end, so
        // the loop goes on from there or stops.
        int next = eq;
        if (eq < value.size() && value[eq] == '=') {
            int v = eq + 1;
            if (v < value.size() && value[v] == '"') {
                // The search for the next semicolon starts at the closing quote, so `name="a;b"`
                // yields a;b as one value. An unclosed quote takes the rest of the header.
                const int close = value.indexOf('"', v + 1);
                const int end = close < 0 ? value.size() : close;
                param = value.mid(v + 1, end - v - 1);
                next = value.indexOf(';', end);
            } else {
                next = value.indexOf(';', v);
                param = value.mid(v, (next < 0 ? value.size() : next) - v).trimmed();
            }
        }
        // A repeated key keeps its last value in the map, while `present` lists each occurrence in
        // order.
        if (!key.isEmpty()) {
            params.insert(key, param);
            if (present)
                present->append(key);
        }
        i = next;
    }
    return params;
}

// Splits a multipart body into parts as it streams in, so a large upload is never held whole.
class MultipartParser
{
public:
    // The delimiter includes the line break in front of the boundary, because that break belongs
    // to the delimiter and must not end up in the part's body. A negative keepLimit keeps whole
    // bodies.
    MultipartParser(const QByteArray &boundary, qint64 keepLimit)
        : m_delimiter("\r\n--" + boundary)
        , m_keepLimit(keepLimit)
        , m_buffer("\r\n") // lets the first delimiter match like the others
    {}

    // Pieces may be cut anywhere, even inside a delimiter or a header; what cannot be decided yet
    // stays in m_buffer for the next call.
    void feed(const char *data, size_t size)
    {
        m_buffer.append(data, int(size));
        process();
    }

    // Call once, after the last feed(). A part whose closing delimiter never came is still
    // returned with the bytes that arrived, including the tail held back by process(); a part cut
    // off within its headers is left out.
    QList<FakePart> finish()
    {
        if (m_state == State::Body) {
            appendBody(m_buffer.constData(), m_buffer.size());
            closePart();
        }
        return m_parts;
    }

private:
    // Preamble leads to AfterDelimiter; from there each part goes through Headers and Body and
    // back to AfterDelimiter, until a closing delimiter leads to Epilogue.
    enum class State { Preamble, AfterDelimiter, Headers, Body, Epilogue };

    // Each state either consumes its bytes and loops into the next state, or returns because it
    // needs more. m_state and m_buffer carry the position over to the next feed().
    void process()
    {
        for (;;) {
            switch (m_state) {
            case State::Preamble: {
                const int at = m_buffer.indexOf(m_delimiter);
                if (at < 0) {
                    keepTail();
                    return;
                }
                // Text before the first delimiter belongs to no part and is dropped with it.
                m_buffer.remove(0, at + m_delimiter.size());
                m_state = State::AfterDelimiter;
                break;
            }
            case State::AfterDelimiter: {
                // Two bytes are needed to tell the closing "--" from the line end that starts
                // another part.
                if (m_buffer.size() < 2)
                    return;
                if (m_buffer.startsWith("--")) {
                    m_state = State::Epilogue;
                    m_buffer.clear();
                    return;
                }
                // Whatever stands between the boundary and the line end, such as padding spaces,
                // is skipped.
                const int eol = m_buffer.indexOf("\r\n");
                if (eol < 0)
                    return;
                m_buffer.remove(0, eol + 2);
                m_part = FakePart();
                // closePart() reads the hash without resetting it, so each part must start with a
                // fresh one.
                m_hash.reset();
                m_state = State::Headers;
                break;
            }
            case State::Headers: {
                // A line end straight away means a part without headers. Searching for the blank
                // line here would run on into the body and take content for headers.
                if (m_buffer.startsWith("\r\n")) {
                    m_buffer.remove(0, 2);
                } else {
                    const int end = m_buffer.indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    m_part.rawHeaders = m_buffer.left(end);
                    m_buffer.remove(0, end + 4);
                }
                parseHeaders();
                m_state = State::Body;
                break;
            }
            case State::Body: {
                const int at = m_buffer.indexOf(m_delimiter);
                if (at < 0) {
                    // The last bytes may be the start of a delimiter whose rest is still to come,
                    // so one byte less than its length is held back. With boundary "abc" the
                    // delimiter has 7 bytes: of 100 buffered bytes 94 go to the body and 6 wait.
                    const int safe = m_buffer.size() - (m_delimiter.size() - 1);
                    if (safe > 0) {
                        appendBody(m_buffer.constData(), safe);
                        m_buffer.remove(0, safe);
                    }
                    return;
                }
                // Only the bytes before the delimiter are content; with the delimiter at 0 nothing
                // is added, which is how an empty part ends.
                appendBody(m_buffer.constData(), at);
                m_buffer.remove(0, at + m_delimiter.size());
                closePart();
                m_state = State::AfterDelimiter;
                break;
            }
            case State::Epilogue:
                m_buffer.clear();
                return;
            }
        }
    }

    // Drops preamble text but keeps enough of its end to recognise a delimiter split between two
    // pieces.
    void keepTail()
    {
        const int keep = m_delimiter.size() - 1;
        if (m_buffer.size() > keep)
            m_buffer.remove(0, m_buffer.size() - keep);
    }

    void parseHeaders()
    {
        const QList<QByteArray> lines = m_part.rawHeaders.split('\n');
        for (QByteArray line : lines) {
            // Splitting at '\n' leaves a '\r' on the lines that were followed by a line break.
            if (line.endsWith('\r'))
                line.chop(1);
            const int colon = line.indexOf(':');
            // Lines without a colon, or with nothing before it, are not stored as headers, though
            // rawHeaders still shows them.
            if (colon <= 0)
                continue;
            m_part.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        QList<QByteArray> present;
        const auto params = headerParams(m_part.header("Content-Disposition"), &present);
        m_part.name = QString::fromUtf8(params.value("name"));
        // Asks for the key and not the value, so that `filename=""` still counts as having a
        // filename.
        m_part.hasFilename = present.contains("filename");
        m_part.filename = QString::fromUtf8(params.value("filename"));
    }

    // Size and hash cover every byte, while the stored body stops at the limit. With a limit of
    // 10, a part of 25 bytes has size 25, the SHA-1 of all 25 and a body of the first 10.
    void appendBody(const char *data, int size)
    {
        if (size <= 0)
            return;
        m_part.size += size;
        m_hash.addData(data, size);
        qint64 room = m_keepLimit < 0 ? size : m_keepLimit - m_part.body.size();
        if (room > 0)
            m_part.body.append(data, int(qMin<qint64>(room, size)));
    }

    // Stores the finished part and empties m_part, so nothing of it can leak into the next one.
    void closePart()
    {
        m_part.sha1 = m_hash.result().toHex();
        m_parts.append(m_part);
        m_part = FakePart();
    }

    const QByteArray m_delimiter;
    const qint64 m_keepLimit;
    // Bytes received but not yet assigned to a part or dropped.
    QByteArray m_buffer;
    State m_state = State::Preamble;
    FakePart m_part;
    QCryptographicHash m_hash{QCryptographicHash::Sha1};
    QList<FakePart> m_parts;
};

// Empty when the header names no boundary.
QByteArray boundaryOf(const QByteArray &contentType)
{
    return headerParams(contentType).value("boundary");
}

#ifdef _WIN32
using NativeSocket = SOCKET;
using SocketLength = int;
constexpr int kShutBoth = SD_BOTH;
#else
using NativeSocket = int;
using SocketLength = socklen_t;
constexpr int kShutBoth = SHUT_RDWR;
#endif

// Whether fd is a connected socket whose local end is 127.0.0.1:port; then its peer's port.
bool connectionOn(NativeSocket fd, int port, int *peerPort)
{
    sockaddr_in local{};
    SocketLength length = sizeof local;
    // getsockname() fails for descriptors that are no sockets, which weeds out files and pipes. A
    // client in this same process has the site's port at its peer end, not its local one, so its
    // sockets are not matched.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port)
        return false;
    sockaddr_in peer{};
    length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return false; // the listening socket
    *peerPort = int(ntohs(peer.sin_port));
    return true;
}

// Calls fn for every connected socket of this process whose local end is 127.0.0.1:port. The
// library hands its handlers no socket, so this is how the site reaches its own connections.
template <typename Fn> void forEachConnectionOn(int port, Fn fn)
{
    int peerPort = 0;
#ifdef _WIN32
    // No /proc here; socket handles are small multiples of four, so each is asked in turn.
    for (NativeSocket fd = 4; fd < 0x4000; fd += 4) {
        if (connectionOn(fd, port, &peerPort))
            fn(fd, peerPort);
    }
#else
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    // Reading the directory opens a descriptor that is itself in the list; it is passed over.
    const int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        // Descriptors are named by number, so this skips "." and "..".
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own && connectionOn(fd, port, &peerPort))
            fn(fd, peerPort);
    }
    closedir(dir);
#endif
}

} // namespace

QByteArray FakePart::header(const QByteArray &name) const
{
    return headerIn(headers, name);
}

QByteArray FakeRequest::header(const QByteArray &name) const
{
    return headerIn(headers, name);
}

// True also for a header sent with an empty value.
bool FakeRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The first field of that name wins, and names are compared with case, unlike headers. A missing
// field gives a null string.
static QString valueIn(const FakeFields &fields, const QString &name)
{
    for (const auto &field : fields) {
        if (field.first == name)
            return field.second;
    }
    return QString();
}

// Keeps the order of sending and any repeated names, so a test can compare the exact list.
static QStringList namesIn(const FakeFields &fields)
{
    QStringList names;
    for (const auto &field : fields)
        names.append(field.first);
    return names;
}

QString FakeRequest::queryValue(const QString &name) const
{
    return valueIn(query, name);
}

QString FakeRequest::formValue(const QString &name) const
{
    return valueIn(form, name);
}

bool FakeRequest::hasFormField(const QString &name) const
{
    return formNames().contains(name);
}

QStringList FakeRequest::queryNames() const
{
    return namesIn(query);
}

QStringList FakeRequest::formNames() const
{
    return namesIn(form);
}

QStringList FakeRequest::partNames() const
{
    QStringList names;
    for (const FakePart &p : parts)
        names.append(p.name);
    return names;
}

// The pointer leads into this request's own parts, so it must not outlive the request or a change
// to that list. Calling this on a temporary request leaves it dangling after the statement.
const FakePart *FakeRequest::part(const QString &name) const
{
    for (const FakePart &p : parts) {
        if (p.name == name)
            return &p;
    }
    return nullptr;
}

// Looks in the URL-encoded form, then the multipart parts, then the query. A form field that is
// present but empty still wins over the later places. A part's text may be cut at the body keep
// limit.
QString FakeRequest::field(const QString &name) const
{
    if (hasFormField(name))
        return formValue(name);
    if (const FakePart *p = part(name))
        return QString::fromUtf8(p->body);
    return queryValue(name);
}

QStringList fieldNames(std::initializer_list<const char *> names)
{
    QStringList list;
    for (const char *name : names)
        list.append(QString::fromLatin1(name));
    return list;
}

FakeReply FakeReply::json(const QJsonObject &object, int status)
{
    FakeReply reply;
    reply.status = status;
    reply.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return reply;
}

// Code 0 is also what stampedPoll() takes as the mark of a successful reply.
FakeReply FakeReply::ok(const QJsonObject &data)
{
    return json(
        QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("msg"), QString()}, {QStringLiteral("data"), data}});
}

// The text is pasted in unparsed, so it must be one complete JSON value: `[1,2]` gives
// {"code":0,"msg":"","data":[1,2]}.
FakeReply FakeReply::okData(const QByteArray &dataJson)
{
    FakeReply reply;
    reply.body = "{\"code\":0,\"msg\":\"\",\"data\":" + dataJson + '}';
    return reply;
}

// The failure is told by the code in the body, which has no "data" key; the HTTP status is
// json()'s default.
FakeReply FakeReply::fail(int code, const QString &msg)
{
    return json(QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("msg"), msg}});
}

FakeReply FakeReply::raw(int status, const QByteArray &body, const QByteArray &contentType)
{
    FakeReply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = contentType;
    return reply;
}

FakeReply FakeReply::file(const QByteArray &bytes, const QByteArray &contentType)
{
    return raw(200, bytes, contentType);
}

// With an empty location the header is left out altogether, giving a redirect that names no
// target.
FakeReply FakeReply::redirect(int status, const QByteArray &location)
{
    FakeReply reply = raw(status, QByteArray(), "text/plain");
    if (!location.isEmpty())
        reply.headers.append({"Location", location});
    return reply;
}

// handle() keeps the request open without answering until the site stops.
FakeReply FakeReply::hanging()
{
    FakeReply reply;
    reply.hang = true;
    return reply;
}

// handle() shuts the connection down instead of sending this reply.
FakeReply FakeReply::dropped()
{
    FakeReply reply;
    reply.drop = true;
    return reply;
}

// Like the other modifiers, this changes a copy, so calls can be chained and the original reused.
FakeReply FakeReply::withDelay(int ms) const
{
    FakeReply reply = *this;
    reply.delayMs = ms;
    return reply;
}

// The reply waits until release() has been called with the same name; if that happened earlier, it
// goes out without waiting.
FakeReply FakeReply::heldUntil(const QString &gate) const
{
    FakeReply reply = *this;
    reply.gate = gate;
    return reply;
}

FakeReply FakeReply::withHeader(const QByteArray &name, const QByteArray &value) const
{
    FakeReply reply = *this;
    reply.headers.append({name, value});
    return reply;
}

// Sends `piece` bytes again and again, with a pause before each write. An `announced` of 0 or more
// is declared as the content length; a negative one makes the body chunked. `piece` must be above
// 0, as handle() recognises an endless reply by it.
FakeReply FakeReply::endless(qint64 piece, int pauseMs, qint64 announced)
{
    FakeReply reply;
    reply.endlessPiece = piece;
    reply.pauseMs = pauseMs;
    reply.announced = announced;
    return reply;
}

// The full length is still announced, so the client can notice the missing end. A count that is
// negative or not below the body's size changes nothing.
FakeReply FakeReply::truncatedTo(int bytes) const
{
    FakeReply reply = *this;
    reply.sendBytes = bytes;
    return reply;
}

FakeSite::FakeSite(QObject *parent)
    : QObject(parent)
{
#ifdef SIGPIPE
    // A write to a connection the client has already closed must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Port 0 lets the system choose a free port, so several test processes can run side by side.
    startServer(0);
}

FakeSite::~FakeSite()
{
    stopServer();
}

// The port number, script and request log are kept, so restart() carries on at the same address.
void FakeSite::stop()
{
    stopServer();
}

// False when the site is still running or its old port cannot be bound again; in the latter case
// it may be called once more.
bool FakeSite::restart()
{
    if (m_server)
        return false;
    {
        // Must be cleared before workers start, or their waits would end at once and gated replies
        // would turn into 503.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = false;
    }
    return startServer(m_port);
}

bool FakeSite::startServer(int port)
{
    m_server = std::make_unique<httplib::Server>();
    // Hanging requests and kept-alive connections each hold a worker.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(24); };
    // Headers and body go out in separate writes; Nagle would hold the body for the peer's ACK.
    m_server->set_tcp_nodelay(true);
    // These handlers get no content reader; any body is already in req.body.
    m_server->Get(".*", [this](const httplib::Request &req, httplib::Response &res) { handle(req, res, nullptr); });
    const auto withBody = [this](const httplib::Request &req, httplib::Response &res,
                                 const httplib::ContentReader &reader) { handle(req, res, &reader); };
    // With a content reader the body reaches handle() in pieces, which is what lets it be slowed,
    // cut and parsed on the way.
    m_server->Post(".*", withBody);
    m_server->Put(".*", withBody);
    m_server->Patch(".*", withBody);
    m_server->Delete(".*", withBody);

    if (port == 0) {
        m_port = m_server->bind_to_any_port("127.0.0.1");
        // qFatal() ends the process, so a constructed site has a valid port.
        if (m_port <= 0)
            qFatal("FakeSite: cannot bind 127.0.0.1");
    } else if (!m_server->bind_to_port("127.0.0.1", port)) {
        // Leaves m_server null, which tells restart() and stopServer() that nothing is running.
        m_server.reset();
        return false;
    }
    // The port is bound before the thread starts, so url() is already right; listen_after_bind()
    // then occupies the thread until the server is stopped.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() does nothing until the accept loop runs, so stopping must not come first.
    const QDeadlineTimer deadline(5000);
    while (!m_server->is_running() && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void FakeSite::stopServer()
{
    // Makes a second call harmless, such as the destructor's after stop().
    if (!m_server)
        return;
    {
        // Set under the mutex, so a worker that has just tested its condition and is about to
        // sleep cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_cond.notify_all();
    m_server->stop();
    // Workers wait on kept-alive connections for seconds; closing them ends the wait now.
    shutdownConnections();
    // The thread runs inside m_server, so it must have ended before the server is destroyed.
    if (m_thread.joinable())
        m_thread.join();
    m_server.reset();
}

QString FakeSite::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QString FakeSite::url(const QString &path) const
{
    return url() + path;
}

QString FakeSite::apiUrl() const
{
    return url() + QStringLiteral("/plugin.php?id=krvn_kf:api");
}

// A standing reply for an action or a path, used again and again until replaced. Queued replies
// and a responder for the same key go first.
void FakeSite::setReply(const QString &key, const FakeReply &reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Script &script = m_scripts[key];
    script.hasReply = true;
    script.reply = reply;
}

void FakeSite::setReply(const QString &key, const QJsonObject &json)
{
    setReply(key, FakeReply::json(json));
}

// Each queued reply serves one request, in the order queued, ahead of the key's responder and
// standing reply.
void FakeSite::queueReply(const QString &key, const FakeReply &reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts[key].queued.push_back(reply);
}

// The responder runs on a worker thread, possibly for several requests at once, so whatever it
// shares with the test needs its own protection.
void FakeSite::setResponder(const QString &key, FakeResponder responder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts[key].responder = std::move(responder);
}

void FakeSite::setDefaultReply(const FakeReply &reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hasDefault = true;
    m_defaultReply = reply;
}

// Forgets replies, queues and responders, but not opened gates, the poll offer or the request log.
void FakeSite::clearScript()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts.clear();
    m_hasDefault = false;
}

// A gate stays open once released, so later replies behind the same name do not wait.
void FakeSite::release(const QString &gate)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_openGates.contains(gate))
            m_openGates.append(gate);
    }
    m_cond.notify_all();
}

// Zero or less switches holding off, and polls are then answered at once without the extra fields.
void FakeSite::offerHeldPolls(int waitMaxMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdMaxMs = qMax(0, waitMaxMs);
}

// Each held poll waits for m_sv to differ from the number it brought, so one step frees them all.
void FakeSite::wakeHeldPolls()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_sv;
    }
    m_cond.notify_all();
}

int FakeSite::heldPolls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heldPolls;
}

bool FakeSite::waitForHeldPolls(int count, int timeoutMs)
{
    return waitUntil([this, count] { return heldPolls() >= count; }, timeoutMs);
}

// Holds the poll only when holding is offered, the request asks for a wait and its sv is the
// current one. True means the whole wait passed without a change. With 2000 offered, wait_ms=5000
// and sv=3 while m_sv is 3, it waits up to 2000 ms; wakeHeldPolls() makes m_sv 4 and the result
// false.
bool FakeSite::holdPoll(const FakeRequest &request)
{
    bool hasSv = false;
    // The flag separates a missing or malformed sv from a real sv=0.
    const qint64 sv = request.queryValue(QStringLiteral("sv")).toLongLong(&hasSv);
    const int waitMs = request.queryValue(QStringLiteral("wait_ms")).toInt();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_holdMaxMs <= 0 || !hasSv || waitMs <= 0 || sv != m_sv)
        return false;
    // Waiting releases the mutex, so heldPolls() can see the raised count meanwhile.
    ++m_heldPolls;
    const bool changed = m_cond.wait_for(lock, std::chrono::milliseconds(qMin(waitMs, m_holdMaxMs)),
                                         [this, sv] { return m_stopping || m_sv != sv; });
    --m_heldPolls;
    return !changed;
}

// Adds the holding offer and the current sv to a scripted reply, so scripts need not carry them.
FakeReply FakeSite::stampedPoll(const FakeReply &reply, const FakeRequest &request, bool waitRanOut) const
{
    int waitMaxMs = 0;
    qint64 sv = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        waitMaxMs = m_holdMaxMs;
        sv = m_sv;
    }
    QJsonObject root = QJsonDocument::fromJson(reply.body).object();
    // Errors and bodies that are no JSON object pass unchanged; a missing code reads as -1 and so
    // counts as no success.
    if (waitMaxMs <= 0 || reply.status != 200 || root.value(QLatin1String("code")).toInt(-1) != 0)
        return reply;
    QJsonObject data = root.value(QLatin1String("data")).toObject();
    data.insert(QStringLiteral("poll_wait_max_ms"), waitMaxMs);
    data.insert(QStringLiteral("sv"), sv);
    // A wait that ran out means nothing new: the scripted messages are left out and the cursor
    // repeats the request's own `after`, or 0 without one.
    if (waitRanOut) {
        data.remove(QStringLiteral("messages"));
        data.insert(QStringLiteral("cursor"), request.queryValue(QStringLiteral("after")).toLongLong());
    }
    root.insert(QStringLiteral("data"), data);
    FakeReply stamped = reply;
    stamped.body = QJsonDocument(root).toJson(QJsonDocument::Compact);
    return stamped;
}

// Applies to requests whose body is not yet being read. A negative limit keeps everything.
void FakeSite::setBodyKeepLimit(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keepLimit = bytes;
}

// Slows uploads and replies alike once they are past this many bytes; a negative number switches
// it off.
void FakeSite::slowBodiesAfter(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slowAfter = bytes;
}

void FakeSite::releaseBodies()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slowAfter = -1;
    }
    m_cond.notify_all();
}

int FakeSite::slowedBodies() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slowed;
}

bool FakeSite::waitForSlowedBodies(int count, int timeoutMs)
{
    return waitUntil([this, count] { return slowedBodies() >= count; }, timeoutMs);
}

// Strictly greater, because pace() acts on the offset reached: with a limit of 1000, a reply of
// 1000 bytes has no offset past 999 and would never be slowed.
bool FakeSite::slowsReply(qint64 size) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slowAfter >= 0 && size > m_slowAfter;
}

// Called before each piece with the bytes already moved, and waits up to 10 ms once they reach the
// limit. Reply pieces are at most 4096 bytes, so a slowed reply moves at most about 400 KB a
// second. releaseBodies() and stopping end the wait early.
void FakeSite::pace(qint64 bytes, bool *slowed)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto slowing = [this, bytes] { return !m_stopping && m_slowAfter >= 0 && bytes >= m_slowAfter; };
    if (!slowing())
        return;
    // The caller keeps this flag for one body, so m_slowed counts bodies and not pieces.
    if (!*slowed) {
        *slowed = true;
        ++m_slowed;
        m_cond.notify_all();
    }
    m_cond.wait_for(lock, std::chrono::milliseconds(10), [&] { return !slowing(); });
}

int FakeSite::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

int FakeSite::requestCount(const QString &action) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int count = 0;
    for (const FakeRequest &r : m_requests) {
        if (r.action == action)
            ++count;
    }
    return count;
}

// Returns a copy, which the test can read while workers add more requests.
QList<FakeRequest> FakeSite::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

QList<FakeRequest> FakeSite::requests(const QString &action) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QList<FakeRequest> found;
    for (const FakeRequest &r : m_requests) {
        if (r.action == action)
            found.append(r);
    }
    return found;
}

// An index out of range gives an empty request, not a failure.
FakeRequest FakeSite::request(int index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return index >= 0 && index < m_requests.size() ? m_requests.at(index) : FakeRequest();
}

FakeRequest FakeSite::lastRequest() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.isEmpty() ? FakeRequest() : m_requests.last();
}

FakeRequest FakeSite::lastRequest(const QString &action) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = m_requests.size() - 1; i >= 0; --i) {
        if (m_requests.at(i).action == action)
            return m_requests.at(i);
    }
    return FakeRequest();
}

// Counts and indexes start from 0 again, which also matters for waitForRequests(), as it compares
// totals.
void FakeSite::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

// `count` is the total in the log, not the number of further requests to come.
bool FakeSite::waitForRequests(int count, int timeoutMs)
{
    return waitUntil([this, count] { return requestCount() >= count; }, timeoutMs);
}

bool FakeSite::waitForAction(const QString &action, int count, int timeoutMs)
{
    return waitUntil([this, action, count] { return requestCount(action) >= count; }, timeoutMs);
}

// Call it from the test's thread without holding m_mutex: the conditions used here lock that mutex
// themselves, and it is not recursive.
bool FakeSite::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // The clients under test live on this thread, so their sockets need the event loop.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Tested before the deadline, so even a timeout of 0 gets one check.
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
        std::unique_lock<std::mutex> lock(m_mutex);
        // A worker's signal ends this early. The 5 ms cap is there because events handled by the
        // loop do not signal m_cond.
        m_cond.wait_for(lock, std::chrono::milliseconds(5));
    }
}

FakeFields FakeSite::decodeForm(const QByteArray &encoded)
{
    FakeFields fields;
    const QList<QByteArray> pairs = encoded.split('&');
    for (const QByteArray &pair : pairs) {
        if (pair.isEmpty())
            continue;
        // Only the first '=' separates, so `a=b=c` gives a the value "b=c"; a name without '='
        // gets an empty value.
        const int eq = pair.indexOf('=');
        QByteArray name = eq < 0 ? pair : pair.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        // Plus signs are turned into spaces before percent-decoding, so `a%2Bb+c` becomes "a+b c";
        // the other order would lose the real plus.
        name.replace('+', ' ');
        value.replace('+', ' ');
        fields.append({QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                       QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return fields;
}

// Runs on a worker thread and occupies it for as long as the reply is held back, so each wait in
// here also watches m_stopping.
void FakeSite::handle(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader *reader)
{
#ifdef __linux__
    // The benchmarks tell the site's CPU time from the program's by this name.
    pthread_setname_np(pthread_self(), "fake site");
#endif
    FakeRequest r;
    r.method = QByteArray::fromStdString(req.method);
    r.target = QByteArray::fromStdString(req.target);
    r.path = QString::fromStdString(req.path);
    // The query is decoded from the raw target, which keeps its parameters in the order sent.
    const int question = r.target.indexOf('?');
    if (question >= 0) {
        r.rawQuery = r.target.mid(question + 1);
        r.query = decodeForm(r.rawQuery);
    }
    for (const auto &header : req.headers) {
        // The library files the peer's and its own address among the headers.
        if (header.first == "REMOTE_ADDR" || header.first == "REMOTE_PORT" || header.first == "LOCAL_ADDR" ||
            header.first == "LOCAL_PORT")
            continue;
        r.headers.append({QByteArray::fromStdString(header.first), QByteArray::fromStdString(header.second)});
    }

    // Read once, so a change of the limit during an upload does not affect this body.
    qint64 keepLimit;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        keepLimit = m_keepLimit;
    }
    const QByteArray contentType = r.header("Content-Type");
    std::unique_ptr<MultipartParser> parser;
    if (startsWithNoCase(contentType, "multipart/"))
        parser = std::make_unique<MultipartParser>(boundaryOf(contentType), keepLimit);
    bool slowed = false;
    // Takes one piece of the body. Waiting in pace() delays the reading, so a big upload backs up
    // towards the client. bodySize counts every byte, even when r.body has stopped growing at the
    // limit; returning true asks for more.
    const auto receive = [&](const char *data, size_t size) {
        pace(r.bodySize, &slowed);
        r.bodySize += qint64(size);
        const qint64 room = keepLimit < 0 ? qint64(size) : keepLimit - r.body.size();
        if (room > 0)
            r.body.append(data, int(qMin<qint64>(room, qint64(size))));
        if (parser)
            parser->feed(data, size);
        return true;
    };
    // Reading through the content reader also keeps the library from refusing forms over 8 KiB.
    if (reader && parser) {
        // The library parses multipart bodies itself whenever the type says so, and keeps no part
        // headers; the type is hidden while the raw body is read.
        auto &headers = const_cast<httplib::Request &>(req).headers;
        // The header is there: a parser exists only because this type was found among the headers.
        const auto typeHeader = headers.find("Content-Type");
        const std::string type = typeHeader->second;
        typeHeader->second = "application/octet-stream";
        (*reader)(receive);
        typeHeader->second = type;
    } else if (reader) {
        (*reader)(receive);
    } else if (!req.body.empty())
        receive(req.body.data(), req.body.size());
    if (parser)
        r.parts = parser->finish();
    // Decoded from the kept bytes, so a keep limit may cut off the last fields.
    if (startsWithNoCase(contentType, "application/x-www-form-urlencoded"))
        r.form = decodeForm(r.body);
    // The action may come in the query, the form or a multipart part; the first that is not empty
    // counts.
    r.action = r.queryValue(QStringLiteral("action"));
    if (r.action.isEmpty())
        r.action = r.formValue(QStringLiteral("action"));
    if (r.action.isEmpty()) {
        if (const FakePart *p = r.part(QStringLiteral("action")))
            r.action = QString::fromUtf8(p->body);
    }

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken under the same lock as the append, so the index is the request's place in the log
        // even with several workers.
        r.index = m_requests.size();
        // Logged before the reply is chosen, so a test can wait for a request that is still held,
        // and a responder finds it in the log.
        m_requests.append(r);
    }
    m_cond.notify_all();
    // Queued, so the signal is emitted on the thread this object lives in and not on the worker.
    QMetaObject::invokeMethod(
        this, [this] { emit requestArrived(); }, Qt::QueuedConnection);

    FakeReply reply;
    if (r.action == QLatin1String("agent_poll")) {
        // The reply is picked after the hold, so a poll that is woken gets what was scripted while
        // it waited.
        const bool waitRanOut = holdPoll(r);
        reply = stampedPoll(pickReply(r), r, waitRanOut);
    } else {
        reply = pickReply(r);
    }
    // Stopping cuts the delay short, and the reply then goes ahead.
    if (reply.delayMs > 0) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, std::chrono::milliseconds(reply.delayMs), [this] { return m_stopping; });
    }
    if (!reply.gate.isEmpty()) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this, &reply] { return m_stopping || m_openGates.contains(reply.gate); });
        if (m_stopping) {
            res.status = 503;
            return;
        }
    }
    if (reply.hang) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_stopping; });
        res.status = 503;
        return;
    }
    // The client's port identifies this one connection among those open. The status only completes
    // the handler, as the socket is already shut down.
    if (reply.drop) {
        dropConnection(req.remote_port);
        res.status = 500;
        return;
    }

    res.status = reply.status;
    for (const auto &header : reply.headers)
        res.set_header(header.first.toStdString(), header.second.toStdString());
    const std::string type = reply.contentType.toStdString();
    // An endless reply takes precedence over a truncated one, and that over a slowed one.
    if (reply.endlessPiece > 0) {
        // The library calls the provider after handle() has returned, so the data is owned by the
        // lambda and not borrowed from `reply`.
        const auto piece = std::make_shared<std::string>(size_t(reply.endlessPiece), 'x');
        const int pauseMs = reply.pauseMs;
        auto provide = [this, piece, pauseMs](size_t, httplib::DataSink &sink) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (pauseMs > 0)
                    m_cond.wait_for(lock, std::chrono::milliseconds(pauseMs), [this] { return m_stopping; });
                // Returning false ends the transfer, which frees the worker when the site stops.
                if (m_stopping)
                    return false;
            }
            return sink.write(piece->data(), piece->size());
        };
        if (reply.announced >= 0)
            res.set_content_provider(
                size_t(reply.announced), type,
                [provide](size_t offset, size_t, httplib::DataSink &sink) { return provide(offset, sink); });
        else
            res.set_chunked_content_provider(type, provide);
    } else if (reply.sendBytes >= 0 && reply.sendBytes < reply.body.size()) {
        const QByteArray body = reply.body;
        const size_t sendBytes = size_t(reply.sendBytes);
        res.set_content_provider(size_t(body.size()), type,
                                 [body, sendBytes](size_t offset, size_t, httplib::DataSink &sink) {
                                     // For a body of 100 bytes with sendBytes 30, the first call
                                     // writes 30 bytes from offset 0, although 100 were announced.
                                     if (offset < sendBytes)
                                         sink.write(body.constData() + offset, sendBytes - offset);
                                     return false; // closes the connection with the body cut short
                                 });
    } else if (slowsReply(reply.body.size())) {
        const QByteArray body = reply.body;
        // Shared by all provider calls of this reply, so it counts as one slowed body.
        auto slowed = std::make_shared<bool>(false);
        res.set_content_provider(size_t(body.size()), type,
                                 [this, body, slowed](size_t offset, size_t length, httplib::DataSink &sink) {
                                     pace(qint64(offset), slowed.get());
                                     // Small pieces, so that the pace holds.
                                     sink.write(body.constData() + offset, std::min<size_t>(length, 4096));
                                     return true;
                                 });
    } else {
        res.set_content(reply.body.toStdString(), type);
    }
}

// The action's script is asked first, then the path's, then the default reply. With none of them,
// /plugin.php answers success and other paths give 404.
FakeReply FakeSite::pickReply(const FakeRequest &request)
{
    FakeReply reply;
    if (!request.action.isEmpty() && takeFromScript(request.action, request, &reply))
        return reply;
    if (takeFromScript(request.path, request, &reply))
        return reply;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_hasDefault)
        return m_defaultReply;
    if (request.path == QLatin1String("/plugin.php"))
        return FakeReply::ok();
    return FakeReply::raw(404, "not found", "text/plain");
}

// False when the key has nothing to give, which includes an entry whose queue has run empty
// without a responder or standing reply; pickReply() then tries the next source.
bool FakeSite::takeFromScript(const QString &key, const FakeRequest &request, FakeReply *reply)
{
    FakeResponder responder;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_scripts.find(key);
        if (it == m_scripts.end())
            return false;
        if (!it->queued.empty()) {
            *reply = it->queued.front();
            // Taken out under the lock, so two requests at once get different queued replies.
            it->queued.pop_front();
            return true;
        }
        if (!it->responder) {
            if (!it->hasReply)
                return false;
            *reply = it->reply;
            return true;
        }
        // Copied, because the test may replace or clear the script while the responder runs.
        responder = it->responder;
    }
    // Outside the lock: a responder may ask the site what it has seen.
    *reply = responder(request);
    return true;
}

// Shuts the socket down without closing it: the library still owns the descriptor and closes it
// itself, and closing it here could let the number be reused under its hands.
void FakeSite::dropConnection(int remotePort) const
{
    forEachConnectionOn(m_port, [remotePort](NativeSocket fd, int peerPort) {
        if (peerPort == remotePort)
            ::shutdown(fd, kShutBoth);
    });
}

void FakeSite::shutdownConnections() const
{
    // Idle kept-alive connections and busy ones are both cut, so workers blocked in a read or
    // write return.
    forEachConnectionOn(m_port, [](NativeSocket fd, int) { ::shutdown(fd, kShutBoth); });
}
