// The desktop keyring through libsecret. Secrets are stored as binary values (content type
// "application/octet-stream") under the attributes "service" and "account", so they hold any
// bytes and `secret-tool lookup service <name> account <key>` finds them.

#include <libsecret/secret.h>

#include "td_platform/secure_storage/secure_storage.hpp"

namespace td_platform::secure_storage {

namespace {

using td_core::SecureStorageError;

// The schema is static because its address is handed to libsecret on each call. DONT_MATCH_NAME
// makes lookups compare the attributes alone, so an item with the same service and account is
// found even if it was stored under another schema name. The entry with a null name ends the
// attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.tandrel.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Frees the GError on every return path. It must stay alive until platform_failure has read the
// message, which holds because a return value is built before locals are destroyed.
struct GErrorGuard {
    GError* e = nullptr;
    ~GErrorGuard() {
        if (e) g_error_free(e);
    }
};

// Any failure reported by the Secret Service layer is a platform failure: access denied, with
// the platform's own text.
SecureStorageError platform_failure(const GError* e) {
    return {SecureStorageError::Kind::AccessDenied, e && e->message ? e->message : "unknown error"};
}

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, SecureStorageError> SystemSecureStorage::get(std::string_view key) {
    // A string_view need not end in a NUL, and libsecret takes C strings, so the key is copied
    // first.
    const std::string account(key);
    GErrorGuard err;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err.e, "service", service_.c_str(),
                                                            "account", account.c_str(), nullptr);
    // The error is tested before the null value: a failed lookup also returns null and would
    // otherwise look like a missing entry.
    if (err.e) return std::unexpected(platform_failure(err.e));
    if (!value) return std::optional<std::vector<std::uint8_t>>{};
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    // The data belongs to the SecretValue, so it is copied out before the unref. The explicit
    // length keeps zero bytes inside the secret.
    std::vector<std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(data),
                                  reinterpret_cast<const std::uint8_t*>(data) + len);
    secret_value_unref(value);
    return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

std::expected<void, SecureStorageError> SystemSecureStorage::set(std::string_view key, std::span<const std::uint8_t> bytes) {
    const std::string account(key);
    // The label is only what keyring programs display; lookups go by the two attributes.
    const std::string label = service_ + ": " + account;
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()), static_cast<gssize>(bytes.size()),
                                          "application/octet-stream");
    GErrorGuard err;
    // Storing under a service and account that already exist replaces that item, so setting a key
    // again updates it.
    const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                          nullptr, &err.e, "service", service_.c_str(), "account",
                                                          account.c_str(), nullptr);
    secret_value_unref(value);
    // A false result without a GError is still a failure, reported with the text "unknown error".
    if (err.e || !ok) return std::unexpected(platform_failure(err.e));
    return {};
}

std::expected<void, SecureStorageError> SystemSecureStorage::remove(std::string_view key) {
    const std::string account(key);
    GErrorGuard err;
    // FALSE without an error means there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &err.e, "service", service_.c_str(), "account", account.c_str(),
                               nullptr);
    if (err.e) return std::unexpected(platform_failure(err.e));
    return {};
}

std::expected<std::vector<std::string>, SecureStorageError> SystemSecureStorage::list_keys(std::string_view prefix) {
    GErrorGuard err;
    // Attributes match only on exact values, so the search asks for the whole service and the
    // prefix is applied below. SECRET_SEARCH_ALL is needed because the default returns just one
    // match. The flag that loads secrets is not passed, as only the attributes are read.
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &err.e, "service", service_.c_str(),
                                               nullptr);
    if (err.e) return std::unexpected(platform_failure(err.e));
    std::vector<std::string> out;
    for (GList* it = items; it != nullptr; it = it->next) {
        GHashTable* attributes = secret_retrievable_get_attributes(static_cast<SecretRetrievable*>(it->data));
        if (attributes == nullptr) continue;
        const auto* account = static_cast<const gchar*>(g_hash_table_lookup(attributes, "account"));
        // The account text is owned by the attribute table, so it is copied into the result before
        // the table is released.
        if (account != nullptr && std::string_view(account).starts_with(prefix)) out.emplace_back(account);
        g_hash_table_unref(attributes);
    }
    // Releases the reference held on each item along with the list nodes; an empty result is a
    // null list, which this call accepts.
    g_list_free_full(items, g_object_unref);
    return out;
}

}  // namespace td_platform::secure_storage
