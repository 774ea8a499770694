// Files in both directions: uploads from agents ("upload") and visitors, and serving them.
#include "site.h"

#include "sitehttp.h"

#include <cstdio>
#include <fstream>
#include <httplib.h>
#include <memory>

namespace site {

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

namespace {

// A multipart body as it arrives: the text fields in memory, the first "file" part in a
// temporary file of the upload folder, which goes away with this object unless it is kept.
class ReceivedUpload
{
public:
    ReceivedUpload(std::string filesDir, long long limit, std::size_t fieldLimit)
        : m_filesDir(std::move(filesDir))
        , m_limit(limit)
        , m_fieldLimit(fieldLimit)
    {}
    ~ReceivedUpload() { discard(); }
    ReceivedUpload(const ReceivedUpload &) = delete;
    ReceivedUpload &operator=(const ReceivedUpload &) = delete;

    // Reads the body to its end, or throws when it cannot be taken at all: cut off for its size,
    // not multipart after all, or fields beyond their limit.
    void read(const ContentReader &reader);
    void discard();
    // Moves the file to `path`; afterwards it is no longer this object's to remove.
    bool keepAs(const std::string &path);

    std::map<std::string, std::string> fields;
    bool sawFile = false;
    bool tooLarge = false; // the file, beyond the upload limit
    bool writeFailed = false;
    std::string fileName;
    std::string head; // the first bytes, to tell pictures by
    long long size = 0;

private:
    void startPart(const httplib::MultipartFormData &part);
    bool takeBytes(const char *data, std::size_t n);

    long long hardCap() const;

    std::string m_filesDir;
    long long m_limit;
    std::size_t m_fieldLimit;
    std::string *m_field = nullptr;
    std::size_t m_fieldBytes = 0;
    bool m_fieldsTooLarge = false;
    bool m_inFile = false;
    std::string m_tempPath;
    std::FILE *m_out = nullptr;
    long long m_total = 0;
};

void ReceivedUpload::read(const ContentReader &reader)
{
    const bool complete = reader([this](const httplib::MultipartFormData &part) { return startPart(part), true; },
                                 [this](const char *data, std::size_t n) { return takeBytes(data, n); });
    if (m_out && std::fclose(m_out) != 0)
        writeFailed = true;
    m_out = nullptr;
    // Not read to its end: cut off for its size, whose fields may be missing, or no multipart.
    if (m_total > hardCap())
        refuseFileTooLarge(m_limit);
    if (!complete)
        refuseBrokenBody();
    if (m_fieldsTooLarge)
        refuseFormTooLarge(m_fieldLimit);
}

// Beyond this the body is not even read to its end; anything honest is far below it.
long long ReceivedUpload::hardCap() const
{
    return std::max(m_limit * 4, m_limit + 1024 * 1024);
}

void ReceivedUpload::startPart(const httplib::MultipartFormData &part)
{
    m_inFile = part.name == "file" && !sawFile;
    // As in a url-encoded form, the first field of a name wins.
    m_field = m_inFile || !part.filename.empty() || fields.count(part.name) ? nullptr : &fields[part.name];
    if (!m_inFile)
        return;
    sawFile = true;
    fileName = part.filename;
    m_tempPath = m_filesDir + "/.upload-" + randomHex(12);
    m_out = std::fopen(m_tempPath.c_str(), "wb");
    if (!m_out) {
        writeFailed = true;
        m_tempPath.clear();
    }
}

bool ReceivedUpload::takeBytes(const char *data, std::size_t n)
{
    m_total += static_cast<long long>(n);
    if (m_total > hardCap())
        return false;
    if (!m_inFile) {
        if (!m_field || m_fieldsTooLarge)
            return true;
        if (m_fieldBytes + n > m_fieldLimit) {
            m_fieldsTooLarge = true;
            return true;
        }
        m_field->append(data, n);
        m_fieldBytes += n;
        return true;
    }
    if (tooLarge || writeFailed)
        return true;
    if (size + static_cast<long long>(n) > m_limit) {
        // Keep reading to the end, so that the refusal reaches the sender.
        tooLarge = true;
        discard();
        return true;
    }
    if (head.size() < 16)
        head.append(data, std::min<std::size_t>(n, 16 - head.size()));
    if (std::fwrite(data, 1, n, m_out) != n)
        writeFailed = true;
    size += static_cast<long long>(n);
    return true;
}

void ReceivedUpload::discard()
{
    if (m_out) {
        std::fclose(m_out);
        m_out = nullptr;
    }
    if (!m_tempPath.empty()) {
        std::remove(m_tempPath.c_str());
        m_tempPath.clear();
    }
}

bool ReceivedUpload::keepAs(const std::string &path)
{
    if (std::rename(m_tempPath.c_str(), path.c_str()) != 0)
        return false;
    m_tempPath.clear();
    return true;
}

} // namespace

void Site::handleUpload(const Request &req, Response &res, const ContentReader &reader, bool visitor)
{
    ReceivedUpload upload(m_options.filesDir, m_options.maxUpload, m_options.maxFormBody);
    guarded(res, [&] {
        upload.read(reader);
        const Fields fields(req, upload.fields);
        std::int64_t sessionId = 0;
        if (visitor) {
            sessionId = m_db.sessionForToken(visitorToken(req));
            m_db.checkVisitorUpload(sessionId);
        } else {
            checkEndpoint(req);
            // Any other action may come as a multipart form too; a file with it is dropped.
            if (fields.get("action").value_or(std::string()) != "upload") {
                handleApi(req, res, fields, false);
                return;
            }
            sessionId = fields.integer("session_id");
            m_db.checkAgentUpload(fields.text("key"), sessionId);
        }
        if (upload.tooLarge)
            refuseFileTooLarge(m_options.maxUpload);
        if (!upload.sawFile)
            throw ApiError(kNoFile, "没有收到文件，请重新选择文件");
        if (upload.writeFailed)
            throw std::runtime_error("cannot write upload into " + m_options.filesDir);

        const std::string name = sanitizeFileName(upload.fileName);
        const FileRow file =
            m_db.addFile(sessionId, visitor ? "visitor" : "agent", name, upload.size, sniffImageType(upload.head));
        // Stored under its id: nothing that came from outside becomes part of a path.
        const std::string finalPath = m_options.filesDir + "/" + std::to_string(file.id);
        if (!upload.keepAs(finalPath)) {
            m_db.dropFile(file.id);
            throw std::runtime_error("cannot move upload to " + finalPath);
        }
        const std::string url = fileUrl(baseUrl(req), file);
        if (!visitor) {
            // The limit, so that the workbench can refuse a file that is too large before sending it.
            sendOk(res, {{"file_id", file.id}, {"name", file.name}, {"url", url}, {"max_upload", m_options.maxUpload}});
            return;
        }
        const std::string type = file.mime.empty() ? "file" : "image";
        const std::int64_t id = m_db.visitorSend(sessionId, type, file.name, file.id);
        sendOk(res, {{"message_id", id}, {"file", {{"name", file.name}, {"url", url}}}});
    });
}

void Site::handleFile(const Request &req, Response &res)
{
    std::int64_t id = 0;
    try {
        id = std::stoll(req.matches[1].str());
    } catch (const std::exception &) {
        res.status = 404;
        return;
    }
    const auto file = m_db.file(id);
    // The secret in the address keeps one session's files out of reach of another.
    if (!file || file->secret != req.matches[2].str()) {
        res.status = 404;
        return;
    }
    const std::string path = m_options.filesDir + "/" + std::to_string(file->id);
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (!*in) {
        res.status = 404;
        return;
    }
    in->seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(in->tellg());
    in->seekg(0);
    const bool image = !file->mime.empty();
    res.set_header("Content-Disposition", contentDisposition(file->name, image));
    res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
    res.set_header("Cache-Control", "private, max-age=86400");
    res.set_content_provider(size, image ? file->mime : "application/octet-stream",
                             [in](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                 char buffer[64 * 1024];
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 const std::size_t want = std::min(length, sizeof buffer);
                                 in->read(buffer, static_cast<std::streamsize>(want));
                                 const auto got = static_cast<std::size_t>(in->gcount());
                                 if (got == 0)
                                     return false;
                                 sink.write(buffer, got);
                                 return true;
                             });
}

} // namespace site
