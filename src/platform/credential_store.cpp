/*
 * Reads, writes and removes secrets through libsecret's blocking calls, and turns their GError
 * results into CredentialError values. Each operation passes the same schema with the service and
 * account as attributes, so what set() writes is what get() and remove() find. The store object
 * holds no state of its own; the helpers above it choose the error kind and free the GError.
 */
#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <string>

namespace kv::platform {

namespace {

// Items are found by service and account alone (SECRET_SCHEMA_DONT_MATCH_NAME),
// so that an item another tool wrote with those two attributes is found too.
const SecretSchema* schema() {
  // Static because callers get a pointer to it. The entry with a null name ends the attribute
  // list.
  static const SecretSchema s = {"com.kestrovale.desktop.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

bool bus_unavailable(const GError* e) {
  if (e->domain == G_IO_ERROR) return true;  // connecting to the bus failed
  if (e->domain == G_DBUS_ERROR) {
    // These codes mean that nobody owns the service's name or that it could not be started. Other
    // bus errors, such as access denied, come from a bus that works and are reported as Failed.
    return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
           e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || e->code == G_DBUS_ERROR_SPAWN_FAILED ||
           e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED || e->code == G_DBUS_ERROR_NO_SERVER ||
           e->code == G_DBUS_ERROR_FILE_NOT_FOUND || e->code == G_DBUS_ERROR_ADDRESS_IN_USE;
  }
  return false;
}

// Takes ownership of the error: the message is copied into the result before g_error_free, and the
// caller must not use the pointer again. The action completes the sentence "could not ...".
CredentialError from_gerror(GError* e, const char* action) {
  CredentialError out;
  if (bus_unavailable(e)) {
    out.kind = CredentialError::Kind::Unavailable;
    out.message = std::string("no Secret Service available: ") + e->message;
  } else {
    out.kind = CredentialError::Kind::Failed;
    out.message = std::string("the Secret Service could not ") + action + ": " + e->message;
  }
  g_error_free(e);
  return out;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>, CredentialError> get(std::string_view service,
                                                          std::string_view account) override {
    // The C calls need text ending in a null byte, which a string_view does not promise.
    const std::string s(service), a(account);
    GError* err = nullptr;
    SecretValue* v = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service",
                                                        s.c_str(), "account", a.c_str(), nullptr);
    if (err) return Err(from_gerror(err, "read the secret"));
    // A null value without an error means that no item matched.
    if (!v) return std::optional<std::string>();
    gsize len = 0;
    const gchar* data = secret_value_get(v, &len);
    // Copied with its length before the unref, which may free the buffer that data points to.
    std::string secret(data, len);
    secret_value_unref(v);
    // With a length given, this check also rejects null bytes inside the secret.
    if (!g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr))
      return Err(
          CredentialError{CredentialError::Kind::NotText, "the stored secret is not UTF-8 text"});
    return std::optional<std::string>(std::move(secret));
  }

  Result<void, CredentialError> set(std::string_view service, std::string_view account,
                                    std::string_view secret) override {
    // Checked before anything is sent, so a refused secret leaves an existing item as it was.
    if (!g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr))
      return Err(CredentialError{CredentialError::Kind::Failed, "the secret is not UTF-8 text"});
    const std::string s(service), a(account);
    // The label is only for display; lookups go by the two attributes.
    const std::string label = credential_label(service, account);
    SecretValue* v =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* err = nullptr;
    const gboolean ok = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v, nullptr, &err, "service", s.c_str(),
        "account", a.c_str(), nullptr);
    // Our reference is dropped before the results are examined, so that every return below is free
    // of it.
    secret_value_unref(v);
    if (err) return Err(from_gerror(err, "store the secret"));
    if (!ok)
      return Err(CredentialError{CredentialError::Kind::Failed, "the secret was not stored"});
    return {};
  }

  Result<void, CredentialError> remove(std::string_view service,
                                       std::string_view account) override {
    const std::string s(service), a(account);
    GError* err = nullptr;
    // The returned boolean is left unused: false without an error means that there was nothing to
    // remove, which counts as success.
    secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(),
                               nullptr);
    if (err) return Err(from_gerror(err, "remove the secret"));
    return {};
  }
};

}  // namespace

// Account "key" and service "app.data" give "key.app.data".
std::string credential_label(std::string_view service, std::string_view account) {
  return std::string(account) + "." + std::string(service);
}

std::unique_ptr<CredentialStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace kv::platform
