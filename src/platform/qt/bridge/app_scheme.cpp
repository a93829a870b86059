#include "platform/qt/bridge/app_scheme.h"

#include <algorithm>
#include <cctype>

#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace cvn::platform::qt {

void register_app_scheme() {
    QWebEngineUrlScheme scheme(APP_SCHEME);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl app_url(const std::string& path) {
    QUrl url;
    url.setScheme(APP_SCHEME);
    url.setHost(APP_HOST);
    // A path gets a leading slash when it lacks one: "" becomes "/" and "index.html" becomes
    // "/index.html". Text after the first '#' becomes the fragment, so "/index.html#/settings"
    // gives path "/index.html" and fragment "/settings".
    const std::string p = path.empty() || path[0] != '/' ? "/" + path : path;
    const auto hash = p.find('#');
    url.setPath(QString::fromStdString(p.substr(0, hash)));
    if (hash != std::string::npos) url.setFragment(QString::fromStdString(p.substr(hash + 1)));
    return url;
}

bool is_app_origin(const QUrl& url) {
    return url.scheme() == QLatin1String(APP_SCHEME) && url.host() == QLatin1String(APP_HOST) && url.port() == -1 &&
           url.userInfo().isEmpty();
}

std::string page_policy(const std::string& csp, const std::vector<std::string>& script_hashes) {
    std::string policy = csp;
    // The separator is added only after configured text. With csp "" and hashes {"'sha256-A'"} the
    // result is "script-src 'self' 'sha256-A'". With "default-src 'none'" it becomes "default-src
    // 'none'; script-src 'self' 'sha256-A'". Hashes are appended as given.
    if (!policy.empty()) policy += "; ";
    policy += "script-src 'self'";
    for (const auto& hash : script_hashes) policy += " " + hash;
    return policy;
}

namespace {

// These four characters are the ones that could end the double-quoted content attribute or the
// tag. Single quotes, as in 'self', stay as they are.
std::string escape_attribute(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127. Lowering is byte
    // for byte and keeps the length, so an index found in the lowered text also holds in the
    // original.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// End of the opening tag `<name ...>` (index after '>'), or npos. Only a
// whole tag name counts: "<header>" is no "<head>".
std::size_t after_open_tag(const std::string& html_lower, const std::string& name) {
    const std::string open = "<" + name;
    std::size_t pos = 0;
    while ((pos = html_lower.find(open, pos)) != std::string::npos) {
        const std::size_t next = pos + open.size();
        if (next < html_lower.size()) {
            const char c = html_lower[next];
            // "<head>", "<head lang=x>" and "<head/>" match. For "<header>" the next character is
            // 'h', so the search goes on from there.
            if (c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c))) {
                const std::size_t close = html_lower.find('>', next);
                // An opening tag that is never closed yields npos rather than a later match, and
                // the caller then tries its next fallback.
                return close == std::string::npos ? std::string::npos : close + 1;
            }
        }
        pos = next;
    }
    return std::string::npos;
}

}  // namespace

std::string inject_policy_meta(const std::string& html, const std::string& policy) {
    const std::string meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escape_attribute(policy) + "\">";
    // The search runs on lowered text so "<HEAD>" is found. The index it gives is used on the
    // original html.
    const std::string html_lower = lower(html);
    std::size_t at = after_open_tag(html_lower, "head");
    if (at == std::string::npos) at = after_open_tag(html_lower, "html");
    if (at == std::string::npos) {
        // Keep a leading doctype in front.
        at = 0;
        // "<!DOCTYPE html><p>x" has no head or html tag, so the meta goes right after "<!DOCTYPE
        // html>". Any other start puts it at index 0.
        if (html_lower.rfind("<!doctype", 0) == 0) {
            const std::size_t close = html.find('>');
            if (close != std::string::npos) at = close + 1;
        }
    }
    std::string out = html;
    out.insert(at, meta);
    return out;
}

std::string mime_for_path(const std::string& path) {
    static const std::pair<const char*, const char*> MIME_TYPES[] = {
        {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".webp", "image/webp"},       {".ico", "image/x-icon"},
        {".woff", "font/woff"},        {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
        {".wasm", "application/wasm"}, {".txt", "text/plain"},        {".map", "application/json"},
    };
    // The first entry whose extension ends the lowered path wins. "APP.JS.MAP" gives
    // application/json, "a.woff2" gives font/woff2, and an unknown extension gives
    // application/octet-stream.
    const std::string p = lower(path);
    for (const auto& [ext, type] : MIME_TYPES) {
        const std::string e = ext;
        if (p.size() >= e.size() && p.compare(p.size() - e.size(), e.size(), e) == 0) return type;
    }
    return "application/octet-stream";
}

ServedFile serve_request(const AssetRecord& assets, const std::string& policy, const QByteArray& method,
                         const QUrl& url) {
    ServedFile out;
    // Any other method, HEAD included, is Denied before the origin is checked. A foreign origin
    // falls through as NotFound.
    if (method != QByteArrayLiteral("GET")) {
        out.outcome = ServedFile::Outcome::Denied;
        return out;
    }
    if (!is_app_origin(url)) return out;

    // The path is fully percent-decoded before the exact lookup in the asset record.
    std::string path = url.path(QUrl::FullyDecoded).toStdString();
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedFile* file = assets.find(path);
    // For example, "/settings/profile" names no file, so /index.html is served and out.path
    // reports "/index.html".
    if (!file) file = assets.find("/index.html");  // the page routes the rest itself
    if (!file) return out;

    QFile resource(QString::fromStdString(file->resource));
    // A resource that cannot be opened answers NotFound.
    if (!resource.open(QIODevice::ReadOnly)) return out;
    out.body = resource.readAll();
    // This compares the resolved file's path, so fallback answers carry the policy too.
    if (file->path == "/index.html")
        out.body = QByteArray::fromStdString(inject_policy_meta(out.body.toStdString(), policy));
    out.outcome = ServedFile::Outcome::Served;
    out.path = file->path;
    // A MIME type in the asset record takes precedence over the extension table.
    out.mime = file->mime.empty() ? mime_for_path(file->path) : file->mime;
    return out;
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    // Without an asset record every request fails as UrlNotFound.
    if (!assets_) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    ServedFile served = serve_request(*assets_, policy_, job->requestMethod(), job->requestUrl());
    switch (served.outcome) {
    case ServedFile::Outcome::Denied: return job->fail(QWebEngineUrlRequestJob::RequestDenied);
    case ServedFile::Outcome::NotFound: return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    case ServedFile::Outcome::Served: break;
    }
    // The buffer is parented to the job, so Qt deletes it together with the job.
    auto* buffer = new QBuffer(job);
    buffer->setData(served.body);
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(served.mime), buffer);
}

}  // namespace cvn::platform::qt
