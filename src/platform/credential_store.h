// CredentialStore: the operating system's store for secrets (the Secret
// Service on Linux), as the desktop sign-in uses it: one entry, named by a
// service and an account, holding one text.
//
// A locked or unreachable store is always an error, never "nothing stored",
// and there is no fallback to a file. Every error is the store's own text and
// never contains the secret.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

namespace cvn::platform {

class CredentialEntry {
public:
    virtual ~CredentialEntry() = default;
    // The stored secret, or none when the entry does not exist.
    virtual Result<std::optional<std::string>> read() = 0;
    // Creates the entry or replaces its secret.
    virtual Status write(const std::string& secret) = 0;
    // Deletes the entry: true when something was deleted, false when there
    // was nothing to delete.
    virtual Result<bool> remove() = 0;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // A handle on one entry; opened anew for every operation. Thread-safe.
    virtual Result<std::unique_ptr<CredentialEntry>> entry(const std::string& service,
                                                           const std::string& account) = 0;
};

// The platform's store (libsecret). Connects at its first use; when that
// fails, this and every later operation of the store fails with that text.
std::shared_ptr<CredentialStore> make_credential_store();

}  // namespace cvn::platform
