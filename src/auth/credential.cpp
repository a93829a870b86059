// The desktop credential entry of the credential store.
#include <mutex>

#include "auth/desktop_auth.h"

namespace cvn::auth {

bool is_desktop_credential(const AuthSettings& settings, std::string_view text) {
    const std::string& prefix = settings.credential_prefix;
    return prefix.size() == 12 && text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

Result<std::unique_ptr<platform::CredentialEntry>> credential_entry(DesktopAuth& auth) {
    return auth.store().entry(CREDENTIAL_SERVICE, CREDENTIAL_ACCOUNT);
}

Status store_desktop_credential(DesktopAuth& auth, const std::string& credential) {
    if (!is_desktop_credential(auth.settings(), credential)) return fail(INVALID_CREDENTIAL);
    std::lock_guard<std::mutex> lock(auth.store_lock());
    auto entry = credential_entry(auth);
    if (!entry) return fail(entry.error());
    return entry.value()->write(credential);
}

Result<std::optional<std::string>> load_desktop_credential(DesktopAuth& auth) {
    auto entry = credential_entry(auth);
    if (!entry) return fail(entry.error());
    auto value = entry.value()->read();
    if (!value) return fail(value.error());
    // A value some other program left there counts as signed out, and stays
    // until the next sign-in replaces it.
    if (value.value() && !is_desktop_credential(auth.settings(), *value.value())) return std::optional<std::string>();
    return std::move(value.value());
}

Result<OrderedJson> clear_desktop_session(DesktopAuth& auth, std::string_view window_label) {
    if (window_label != SIGN_IN_WINDOW) return fail(WRONG_WINDOW);
    // Under the store lock: a refresh in flight cannot write its rotation
    // back between its check and its write.
    std::lock_guard<std::mutex> lock(auth.store_lock());
    auto entry = credential_entry(auth);
    if (!entry) return fail(entry.error());
    auto removed = entry.value()->remove();
    if (!removed) return fail(removed.error());
    return OrderedJson(nullptr);
}

}  // namespace cvn::auth
