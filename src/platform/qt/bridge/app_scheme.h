// The application's own origin, "cvn://app", and the handler that serves the
// embedded page files on it. The page document gets the content security
// policy as a <meta> element in its <head>, with the hashes of the page's
// scripts added, so the built scripts run and nothing else does.
#pragma once

#include <string>
#include <vector>

#include <QByteArray>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

#include "platform/app_context.h"

namespace cvn::platform::qt {

inline constexpr const char* APP_SCHEME = "cvn";
inline constexpr const char* APP_HOST = "app";

// Registers the scheme with the web engine; must run before QApplication.
void register_app_scheme();

// "cvn://app" + path ("/index.html").
QUrl app_url(const std::string& path);
bool is_app_origin(const QUrl& url);

// The policy as served: the configured text, then "; script-src 'self'" and
// the script hashes.
std::string page_policy(const std::string& csp, const std::vector<std::string>& script_hashes);

// Puts <meta http-equiv="Content-Security-Policy" content="..."> first into
// the document's <head> (after <html>, or at the very start, when there is
// no <head>). The policy is escaped for the attribute.
std::string inject_policy_meta(const std::string& html, const std::string& policy);

// A MIME type by file extension, for files the asset record gives none.
std::string mime_for_path(const std::string& path);

// What the handler answers one request with: the page document (which
// carries the policy) for "/" and for every path that names no embedded
// file, the embedded file otherwise; only GET on the app's own origin.
struct ServedFile {
    enum class Outcome { Served, Denied, NotFound } outcome = Outcome::NotFound;
    std::string path;  // the embedded file's path
    std::string mime;
    QByteArray body;
};
ServedFile serve_request(const AssetRecord& assets, const std::string& policy, const QByteArray& method,
                         const QUrl& url);

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    AppSchemeHandler(const AssetRecord* assets, std::string policy, QObject* parent = nullptr)
        : QWebEngineUrlSchemeHandler(parent), assets_(assets), policy_(std::move(policy)) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const AssetRecord* assets_;
    std::string policy_;
};

}  // namespace cvn::platform::qt
