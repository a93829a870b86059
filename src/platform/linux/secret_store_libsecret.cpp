// CredentialStore on the Secret Service (libsecret). Uses the item API with
// SECRET_SEARCH_UNLOCK, because the simple password API reports a locked
// collection as "nothing stored": here an item that stays locked is an error.
#include <libsecret/secret.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/credential_store.h"

namespace cvn::platform {
namespace {

// Built once on first call; the null-named entry ends the attribute list, and the trailing zeros
// and nulls fill the schema's remaining reserved fields.
const SecretSchema* credential_schema() {
    // Matched by attributes only, so the entry is found whichever program
    // filed it under the same service and account.
    static const SecretSchema schema = {
        "com.corvane.desktop.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Returned whenever an item or the default collection stays locked, and when storing fails without
// a GError.
const std::string KEYRING_LOCKED = "the keyring holding the desktop credential is locked";

// Takes ownership of `error` and frees it; with what "search" and message "denied" the text is
// "credential store error (search): denied", and a null error leaves only the part before the
// colon.
std::string store_error(GError* error, const char* what) {
    std::string text = std::string("credential store error (") + what + ")";
    if (error && error->message) text += ": " + std::string(error->message);
    g_clear_error(&error);
    return text;
}

// Owns the search result list and one reference per item, released together when the ItemList
// leaves scope; pointers from all() are borrowed and valid only that long.
struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
    std::vector<SecretItem*> all() const {
        std::vector<SecretItem*> out;
        for (GList* l = items; l; l = l->next) out.push_back(SECRET_ITEM(l->data));
        return out;
    }
};

class SecretEntry final : public CredentialEntry {
public:
    // Takes its own reference on the service, dropped in the destructor, so the service stays
    // alive as long as the entry does.
    SecretEntry(SecretService* service, std::string service_name, std::string account)
        : service_(SECRET_SERVICE(g_object_ref(service))), service_name_(std::move(service_name)),
          account_(std::move(account)) {}
    ~SecretEntry() override { g_object_unref(service_); }

    // Nothing found gives an empty optional; each found item must carry a loaded secret, and all
    // of them must hold the same bytes.
    Result<std::optional<std::string>> read() override {
        ItemList found;
        if (auto s = search(found, true); !s) return fail(s.error());
        std::optional<std::string> value;
        for (SecretItem* item : found.all()) {
            SecretValue* secret = secret_item_get_secret(item);
            // A null secret after a search with LOAD_SECRETS means it could not be read, which is
            // reported as locked.
            if (!secret) return fail(KEYRING_LOCKED);
            gsize length = 0;
            const gchar* bytes = secret_value_get(secret, &length);
            // An empty secret becomes an empty string, not "nothing stored".
            std::string text(bytes ? bytes : "", bytes ? length : 0);
            secret_value_unref(secret);
            // Copies filed by other programs must agree, or nobody can tell
            // which one is meant.
            if (value && *value != text) return fail("credential store holds conflicting desktop credentials");
            value = std::move(text);
        }
        return value;
    }

    // Searched without loading secrets, since only the items are needed to overwrite them.
    Status write(const std::string& secret) override {
        ItemList found;
        if (auto s = search(found, false); !s) return s;
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        Status result;
        // No item yet: a new one is stored in the default collection under this entry's
        // attributes.
        if (!found.items) {
            GHashTable* attributes = make_attributes();
            GError* error = nullptr;
            const gboolean stored = secret_service_store_sync(service_, credential_schema(), attributes,
                                                              SECRET_COLLECTION_DEFAULT, "Corvane desktop session",
                                                              value, nullptr, &error);
            g_hash_table_unref(attributes);
            if (!stored) result = fail(error ? store_error(error, "store") : KEYRING_LOCKED);
        } else {
            // Every existing copy is overwritten so a later read never finds them disagreeing; the
            // first failure stops the loop, and items already written keep the new value.
            for (SecretItem* item : found.all()) {
                GError* error = nullptr;
                if (!secret_item_set_secret_sync(item, value, nullptr, &error)) {
                    result = fail(store_error(error, "store"));
                    break;
                }
            }
        }
        secret_value_unref(value);
        return result;
    }

    // True when at least one item was deleted, false when none existed; a failed delete stops the
    // loop with earlier deletions already done.
    Result<bool> remove() override {
        ItemList found;
        if (auto s = search(found, false); !s) return fail(s.error());
        bool removed = false;
        for (SecretItem* item : found.all()) {
            GError* error = nullptr;
            if (!secret_item_delete_sync(item, nullptr, &error)) return fail(store_error(error, "delete"));
            removed = true;
        }
        return removed;
    }

private:
    // The table owns neither keys nor values, and the values point into this entry's strings, so
    // each caller unrefs it right after use.
    GHashTable* make_attributes() const {
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service_name_.c_str()));
        g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
        return attributes;
    }

    // Finds every item of the entry, unlocking where the store lets us; an
    // item that stays locked fails the operation.
    Status search(ItemList& found, bool load_secrets) {
        GHashTable* attributes = make_attributes();
        // ALL returns every match rather than the first; UNLOCK asks the store to unlock what it
        // finds.
        int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
        if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
        GError* error = nullptr;
        found.items = secret_service_search_sync(service_, credential_schema(), attributes,
                                                 static_cast<SecretSearchFlags>(flags), nullptr, &error);
        g_hash_table_unref(attributes);
        // Any GError fails the whole operation.
        if (error) return fail(store_error(error, "search"));
        // One item left locked fails the operation even when the others were unlocked.
        for (SecretItem* item : found.all())
            if (secret_item_get_locked(item)) return fail(KEYRING_LOCKED);
        // Nothing found may also mean a locked default collection that holds
        // the entry; a locked collection is never read as "nothing stored".
        if (!found.items) return check_default_unlocked();
        return {};
    }

    // Unlocks the default collection when it is locked (the store may ask
    // the user); one that stays locked is an error.
    Status check_default_unlocked() {
        GError* error = nullptr;
        // SECRET_COLLECTION_NONE fetches the collection without loading its items.
        SecretCollection* collection =
            secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        if (error) return fail(store_error(error, "collection"));
        if (!collection) return {};  // no default collection yet: created by the first store
        Status result;
        if (secret_collection_get_locked(collection)) {
            // The list borrows the collection's reference; g_list_free below drops only the list,
            // and the collection is released at the end.
            GList* objects = g_list_append(nullptr, collection);
            GList* unlocked = nullptr;
            secret_service_unlock_sync(service_, objects, nullptr, &unlocked, &error);
            // Success is read from the list of objects the service unlocked; an empty list means
            // the collection stayed locked.
            const bool now_unlocked = unlocked != nullptr;
            g_list_free_full(unlocked, g_object_unref);
            g_list_free(objects);
            if (error) result = fail(store_error(error, "unlock"));
            else if (!now_unlocked) result = fail(KEYRING_LOCKED);
        }
        g_object_unref(collection);
        return result;
    }

    SecretService* service_;
    std::string service_name_;
    std::string account_;
};

class SecretStore final : public CredentialStore {
public:
    ~SecretStore() override {
        if (service_) g_object_unref(service_);
    }

    // Connects to the Secret Service once, on the first call, under the mutex; a failure is
    // remembered, and every later call fails with the same text without trying again.
    Result<std::unique_ptr<CredentialEntry>> entry(const std::string& service, const std::string& account) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!set_up_) {
            set_up_ = true;
            GError* error = nullptr;
            service_ = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
            if (!service_) setup_error_ = store_error(error, "connect");
            else g_clear_error(&error);
        }
        if (!service_) return fail(setup_error_);
        // Each entry holds its own service reference, independent of this store's.
        return std::unique_ptr<CredentialEntry>(std::make_unique<SecretEntry>(service_, service, account));
    }

private:
    std::mutex mutex_;
    bool set_up_ = false;
    // Null until the first entry() call, and stays null when connecting failed.
    SecretService* service_ = nullptr;
    std::string setup_error_;
};

}  // namespace

// Nothing connects to the Secret Service until entry() is first called.
std::shared_ptr<CredentialStore> make_credential_store() { return std::make_shared<SecretStore>(); }

}  // namespace cvn::platform
