#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/config/KeychainHelper.h"
#include "core/util/Mutex.h"
#include "core/util/Text.h"

namespace velmora::config {
namespace {

// Items are found by their two attributes alone, whichever program created them.
const SecretSchema* itemSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.velmora.drive.Secret";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "account";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// A SecretService whose prompts always fail at once. libsecret would otherwise show the service's
// unlock or create-keyring dialog (or wait on it forever when there is no display).
struct RefusingService {
    SecretService parent;
};
struct RefusingServiceClass {
    SecretServiceClass parent;
};

GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "prompting is disabled");
    return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                       GAsyncReadyCallback callback, gpointer userData) {
    GTask* task = g_task_new(self, nullptr, callback, userData);
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "prompting is disabled");
    g_object_unref(task);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void refusingServiceClassInit(gpointer klass, gpointer) {
    auto* serviceClass = static_cast<SecretServiceClass*>(klass);
    serviceClass->prompt_sync = refusePromptSync;
    serviceClass->prompt_async = refusePromptAsync;
    serviceClass->prompt_finish = refusePromptFinish;
}

GType refusingServiceType() {
    static const GType type = g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "VelmoraRefusingSecretService", sizeof(RefusingServiceClass), refusingServiceClassInit,
        sizeof(RefusingService), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

template <typename T>
struct GObjectDeleter {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() { g_clear_error(&error); }
    GError** out() {
        g_clear_error(&error);
        return &error;
    }
};

// The session bus and the service on it, for the length of one call. The bus connection is GLib's
// shared one (libsecret's service proxy accepts no other); it is told not to end the process
// when the bus goes away. Once nothing holds it any more, the next call connects afresh to the bus
// the environment names.
class ServiceSession {
public:
    explicit ServiceSession(GCancellable* cancellable) {
        GErrorHolder error;
        connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, error.out()));
        if (!connection_) return;
        g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
        if (g_dbus_connection_is_closed(connection_.get())) return;
        service_.reset(secret_service_open_sync(refusingServiceType(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                cancellable, error.out()));
    }
    ~ServiceSession() {
        service_.reset();
        connection_.reset();
    }
    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    SecretService* service() const { return service_.get(); }

private:
    GObjectPtr<GDBusConnection> connection_;
    GObjectPtr<SecretService> service_;
};

GHashTable* newAttributes(const std::string& key) {
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(attributes, const_cast<char*>("service"), g_strdup(kSecretService));
    g_hash_table_insert(attributes, const_cast<char*>("account"), g_strdup(key.c_str()));
    return attributes;
}

// Every item of (service, key), locked or not, without unlocking anything.
std::vector<GObjectPtr<SecretItem>> findItems(SecretService* service, const std::string& key, GCancellable* cancellable,
                                              bool& ok) {
    std::vector<GObjectPtr<SecretItem>> items;
    GErrorHolder error;
    GHashTable* attributes = newAttributes(key);
    GList* found =
        secret_service_search_sync(service, itemSchema(), attributes, SECRET_SEARCH_ALL, cancellable, error.out());
    g_hash_table_unref(attributes);
    ok = error.error == nullptr;
    for (GList* node = found; node; node = node->next) items.emplace_back(static_cast<SecretItem*>(node->data));
    g_list_free(found);
    return items;
}

SecretLookup loadOnWorker(const std::string& key, GCancellable* cancellable) {
    const SecretLookup unavailable{SecretLookup::State::unavailable, {}};
    ServiceSession session(cancellable);
    if (!session.service()) return unavailable;
    bool ok = false;
    auto items = findItems(session.service(), key, cancellable, ok);
    if (!ok) return unavailable;
    // An item that is there but cannot be read (locked, or the read failed) makes the answer
    // unavailable: it must never pass for an absent secret.
    bool unreadable = false;
    for (auto& item : items) {
        if (secret_item_get_locked(item.get())) {
            unreadable = true;
            continue;
        }
        GErrorHolder error;
        if (!secret_item_load_secret_sync(item.get(), cancellable, error.out())) {
            unreadable = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item.get());
        if (!value) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::optional<std::string> text;
        if (bytes && length > 0 && text::isValidUtf8(std::string_view(bytes, length))) text.emplace(bytes, length);
        secret_value_unref(value);
        if (text) return {SecretLookup::State::found, std::move(*text)};
    }
    return unreadable ? unavailable : SecretLookup{SecretLookup::State::absent, {}};
}

// Deletes every unlocked item of (service, key). True when no item of the key is left.
bool removeItems(SecretService* service, const std::string& key, GCancellable* cancellable) {
    bool ok = false;
    auto items = findItems(service, key, cancellable, ok);
    if (!ok) return false;
    bool allGone = true;
    for (auto& item : items) {
        GErrorHolder error;
        if (secret_item_get_locked(item.get()) || !secret_item_delete_sync(item.get(), cancellable, error.out())) {
            allGone = false;
        }
    }
    return allGone;
}

bool saveOnWorker(const std::string& key, const std::string& value, GCancellable* cancellable) {
    ServiceSession session(cancellable);
    if (!session.service()) return false;
    // The service's "replace" only covers the target collection; older items elsewhere go first.
    (void)removeItems(session.service(), key, cancellable);
    GErrorHolder error;
    GHashTable* attributes = newAttributes(key);
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    const std::string label = std::string("Velmora ") + key;
    gboolean stored = secret_service_store_sync(session.service(), itemSchema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), secret, cancellable, error.out());
    secret_value_unref(secret);
    g_hash_table_unref(attributes);
    return stored;
}

bool removeOnWorker(const std::string& key, GCancellable* cancellable) {
    ServiceSession session(cancellable);
    if (!session.service()) return false;
    return removeItems(session.service(), key, cancellable);
}

// Runs `operation` on its own thread and waits at most `timeout` for it. On time-out the operation
// is cancelled and left to finish by itself (it owns everything it uses); `fallback` is returned.
template <typename T>
T runBounded(std::chrono::milliseconds timeout, T fallback, std::function<T(GCancellable*)> operation) {
    struct Shared {
        util::Mutex mutex;
        std::condition_variable done;
        bool finished GUARDED_BY(mutex) = false;
        T result GUARDED_BY(mutex){};
    };
    auto shared = std::make_shared<Shared>();
    GCancellable* cancellable = g_cancellable_new();
    g_object_ref(cancellable);  // one reference for the worker
    std::thread([shared, cancellable, operation = std::move(operation)] {
        T result = operation(cancellable);
        g_object_unref(cancellable);
        util::LockGuard lock(shared->mutex);
        shared->result = std::move(result);
        shared->finished = true;
        shared->done.notify_all();
    }).detach();
    util::UniqueLock lock(shared->mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!shared->finished && shared->done.wait_until(lock.native(), deadline) != std::cv_status::timeout) {
    }
    bool finished = shared->finished;
    T result = finished ? std::move(shared->result) : std::move(fallback);
    lock.unlock();
    if (!finished) g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    return result;
}

}  // namespace

KeychainHelper::KeychainHelper(std::chrono::milliseconds timeout) : timeout_(timeout) {}

SecretLookup KeychainHelper::lookup(const std::string& key) {
    return runBounded<SecretLookup>(timeout_, SecretLookup{SecretLookup::State::unavailable, {}},
                                    [key](GCancellable* c) { return loadOnWorker(key, c); });
}

bool KeychainHelper::save(const std::string& key, const std::string& value) {
    return runBounded<bool>(timeout_, false, [key, value](GCancellable* c) { return saveOnWorker(key, value, c); });
}

bool KeychainHelper::remove(const std::string& key) {
    return runBounded<bool>(timeout_, false, [key](GCancellable* c) { return removeOnWorker(key, c); });
}

}  // namespace velmora::config
