// The Secret Service through libsecret.
#include "session/credential_store.h"

#include <libsecret/secret.h>

#include <memory>

#include "base/format.h"

namespace session {

namespace {

const SecretSchema* schema() {
  // A static schema built once; the entry with a null name ends the attribute list. With
  // SECRET_SCHEMA_NONE the schema name is matched along with the service and account attributes.
  static const SecretSchema s = {
      "app.kelvo.ZizoDadevod.Session",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

// Deleters that call each GLib or libsecret type's own release function.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// Takes ownership of err and frees it; the message is copied first, and a null error or message
// reads as "unknown error".
base::Error gError(const char* op, GError* err) {
  std::string msg = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return base::errorf("credential store: %s: %s", op, msg);
}

std::unique_ptr<GHashTable, HashUnref> attributes() {
  // Built without destroy functions, so the table points at the constant strings and frees none of
  // them when released.
  GHashTable* h = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(h, const_cast<char*>("service"), const_cast<char*>(kCredentialService));
  g_hash_table_insert(h, const_cast<char*>("account"), const_cast<char*>(kCredentialAccount));
  return std::unique_ptr<GHashTable, HashUnref>(h);
}

// A Secret Service proxy of our own for each call, so no state of an earlier bus or
// service lingers between calls.
struct Service {
  std::unique_ptr<SecretService, GObjectUnref> service;
};

base::Result<Service> open() {
  GError* err = nullptr;
  SecretService* svc = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &err);
  // A null service carries its failure in err, which gError frees.
  if (svc == nullptr) return base::fail(gError("open the Secret Service", err));
  // GIO's shared session connection would end the whole process if the bus went away.
  g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(svc)), FALSE);
  Service s;
  // Ownership moves to the Service, which unrefs the proxy when the caller's Service is destroyed.
  s.service.reset(svc);
  return s;
}

}  // namespace

base::Result<void> storeSecret(const std::string& secret) {
  auto s = open();
  if (!s) return base::fail(s.error());
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* err = nullptr;
  // The temporary attribute table lives until the end of this statement, long enough for the call.
  // An item with the same attributes in the default collection is replaced rather than duplicated.
  if (!secret_service_store_sync(s->service.get(), schema(), attributes().get(), SECRET_COLLECTION_DEFAULT,
                                 "Kelvo Zizo Dadevod session", value.get(), nullptr, &err)) {
    return base::fail(gError("store", err));
  }
  return {};
}

base::Result<std::optional<std::string>> loadSecret() {
  auto s = open();
  if (!s) return base::fail(s.error());
  GError* err = nullptr;
  SecretValue* raw = secret_service_lookup_sync(s->service.get(), schema(), attributes().get(), nullptr, &err);
  // Checked before the null result: a null value with no error means there is no item.
  if (err != nullptr) return base::fail(gError("look up", err));
  if (raw == nullptr) return std::optional<std::string>();
  std::unique_ptr<SecretValue, ValueUnref> value(raw);
  gsize length = 0;
  // The bytes belong to the value, so they are copied into the string before the value is
  // released; the length comes back separately, so no terminator is relied on.
  const gchar* data = secret_value_get(value.get(), &length);
  return std::optional<std::string>(std::string(data, length));
}

base::Result<void> deleteSecret() {
  auto s = open();
  if (!s) return base::fail(s.error());
  GError* err = nullptr;
  // FALSE without an error means there was nothing to delete.
  if (!secret_service_clear_sync(s->service.get(), schema(), attributes().get(), nullptr, &err) && err != nullptr) {
    return base::fail(gError("delete", err));
  }
  return {};
}

}  // namespace session
