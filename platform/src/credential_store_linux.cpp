// The credential store on Linux: the Secret Service (gnome-keyring and the like) through
// libsecret.
//
// Every call runs libsecret's asynchronous API on a private GLib main context and gives up at a
// deadline. The synchronous API cannot be used: it waits forever when the keyring daemon puts up
// an unlock prompt, and a cancelled call can even lose its completion altogether. So a call that
// misses its deadline is cancelled and abandoned, never waited for.

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "velmor/platform/credential_store.hpp"

namespace velmor::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCallDeadline = std::chrono::milliseconds(2000);
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

const SecretSchema* velmor_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.velmor.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// What a completion callback fills in. When a call is abandoned the callback may still own this
// block (or never run at all), so an abandoned block is deliberately left allocated.
struct Completion {
  GAsyncResult* result = nullptr;
};

void on_complete(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Completion*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_deadline(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// A store that once let a call run out its deadline is not waited for again: every later call
// fails at once as timed out, so that callers take their fallback without waiting another
// deadline each time. A thread of its own asks the service again later (see `StoreRetry`), and
// once the service answers, calls go to it again.
std::atomic<bool> g_store_timed_out{false};
void note_store_timed_out();

class DeadlineCalls {
 public:
  explicit DeadlineCalls(Clock::duration budget)
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        deadline_(Clock::now() + budget) {
    g_main_context_push_thread_default(context_);
  }
  ~DeadlineCalls() {
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  DeadlineCalls(const DeadlineCalls&) = delete;
  DeadlineCalls& operator=(const DeadlineCalls&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool timed_out() const { return timed_out_; }

  // Runs `start(callback, user_data)` and waits for its completion. Returns the result (owned by
  // the caller) or null when the deadline passed first.
  template <class Start>
  GAsyncResult* await(Start&& start) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (timed_out_ || remaining.count() <= 0) {
      timed_out_ = true;
      note_store_timed_out();
      return nullptr;
    }
    auto* completion = new Completion;
    start(&on_complete, completion);
    bool fired = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(remaining.count()));
    g_source_set_callback(timer, &on_deadline, &fired, nullptr);
    g_source_attach(timer, context_);
    while (completion->result == nullptr && !fired) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (completion->result == nullptr) {
      g_cancellable_cancel(cancellable_);
      timed_out_ = true;
      note_store_timed_out();
      return nullptr;  // `completion` stays with the abandoned call
    }
    GAsyncResult* result = completion->result;
    delete completion;
    return result;
  }

 private:
  GMainContext* context_;
  GCancellable* cancellable_;
  Clock::time_point deadline_;
  bool timed_out_ = false;
};

// Whether the Secret Service answers a call of its own within the deadline (an error reply is an
// answer too): a session is opened and the default collection looked up.
bool secret_service_answers() {
  DeadlineCalls calls(kCallDeadline);
  GAsyncResult* r = calls.await([&](GAsyncReadyCallback cb, gpointer data) {
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, calls.cancellable(), cb, data);
  });
  if (r == nullptr) return false;
  GError* error = nullptr;
  SecretService* svc = secret_service_get_finish(r, &error);
  g_object_unref(r);
  if (svc == nullptr) {
    g_clear_error(&error);
    return true;
  }
  GAsyncResult* alias = calls.await([&](GAsyncReadyCallback cb, gpointer data) {
    secret_collection_for_alias(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                calls.cancellable(), cb, data);
  });
  if (alias != nullptr) {
    SecretCollection* collection = secret_collection_for_alias_finish(alias, &error);
    g_clear_error(&error);
    if (collection != nullptr) g_object_unref(collection);
    g_object_unref(alias);
  }
  g_object_unref(svc);
  return alias != nullptr;
}

// After a time-out the service is asked again on a thread of its own, first after 5 s and then
// at growing intervals up to 5 minutes, so that no caller ever waits for a silent service again
// and a service that comes back (a keyring daemon restarted, a stall that ends) is used again in
// the same run. The thread owns nothing that outlives the process's statics.
std::atomic<bool> g_retry_running{false};
constexpr auto kFirstRetry = std::chrono::seconds(5);
constexpr auto kLongestRetry = std::chrono::minutes(5);

void start_store_retry();

void note_store_timed_out() {
  g_store_timed_out.store(true);
  if (g_retry_running.exchange(true)) return;
  // A thread that cannot be started leaves the store failing fast for the rest of the run, as
  // before there was a retry.
  try {
    start_store_retry();
  } catch (const std::system_error&) {
    g_retry_running.store(false);
  }
}

void start_store_retry() {
  std::thread([] {
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(kFirstRetry);
    for (;;) {
      std::this_thread::sleep_for(wait);
      if (secret_service_answers()) break;
      wait = std::min(wait * 2, std::chrono::duration_cast<std::chrono::seconds>(kLongestRetry));
    }
    g_retry_running.store(false);
    g_store_timed_out.store(false);
  }).detach();
}

template <class T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* raw) : p(raw) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (p != nullptr) g_object_unref(p);
  }
  explicit operator bool() const { return p != nullptr; }
};

struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() { g_clear_error(&e); }
  std::string text() const { return e != nullptr ? std::string(e->message) : "unknown error"; }
};

CredentialStoreError other(std::string message) {
  return {CredentialStoreFailure::other, std::move(message)};
}
CredentialStoreError timed_out() {
  return other("Secret Service did not answer in time");
}

class Attributes {
 public:
  Attributes(std::string_view service, std::string_view entry)
      : service_(service), entry_(entry), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_, const_cast<char*>("entry"), entry_.data());
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  std::string service_;
  std::string entry_;
  GHashTable* table_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  Result<SecretString, CredentialStoreError> read(std::string_view service,
                                                  std::string_view entry) override {
    std::lock_guard lock(mutex_);
    if (g_store_timed_out.load()) return err(timed_out());
    DeadlineCalls calls(kCallDeadline);
    GErrorHolder error;
    GObjectPtr<SecretService> svc(connect(calls, error));
    if (!svc) return err(calls.timed_out() ? timed_out() : other(error.text()));

    Attributes attributes(service, entry);
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    GAsyncResult* r = calls.await([&](GAsyncReadyCallback cb, gpointer data) {
      secret_service_search(svc.p, velmor_schema(), attributes.get(), flags, calls.cancellable(),
                            cb, data);
    });
    if (r == nullptr) return err(timed_out());
    GList* items = secret_service_search_finish(svc.p, r, &error.e);
    g_object_unref(r);
    if (error.e != nullptr) return err(other(error.text()));

    std::optional<SecretString> found;
    bool locked = false;
    bool unreadable = false;
    for (GList* it = items; it != nullptr; it = it->next) {
      auto* item = static_cast<SecretItem*>(it->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      if (found) continue;
      if (SecretValue* value = secret_item_get_secret(item)) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        found.emplace(bytes, length);
        secret_value_unref(value);
      } else {
        unreadable = true;
      }
    }
    g_list_free_full(items, g_object_unref);
    if (found) return std::move(*found);
    if (unreadable) return err(other("the credential's secret could not be loaded"));
    // A locked keyring hides what it holds: "nothing found" there is not "missing", and taking
    // it for missing would make the caller create a second key beside the hidden one.
    if (locked) return err(other("the keyring is locked"));
    auto default_locked = default_collection_locked(calls, svc.p);
    if (!default_locked) return err(std::move(default_locked).error());
    if (*default_locked) return err(other("the keyring is locked"));
    return err(CredentialStoreError{CredentialStoreFailure::missing, "no such credential"});
  }

  Result<void, CredentialStoreError> write(std::string_view service, std::string_view entry,
                                           std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (g_store_timed_out.load()) return err(timed_out());
    DeadlineCalls calls(kCallDeadline);
    Attributes attributes(service, entry);
    std::string label = "Velmorix ";
    label.append(service).append(" ").append(entry);
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GAsyncResult* r = calls.await([&](GAsyncReadyCallback cb, gpointer data) {
      secret_password_storev_binary(velmor_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                    label.c_str(), value, calls.cancellable(), cb, data);
    });
    secret_value_unref(value);
    if (r == nullptr) return err(timed_out());
    GErrorHolder error;
    const gboolean stored = secret_password_store_finish(r, &error.e);
    g_object_unref(r);
    if (!stored) return err(other(error.text()));
    return {};
  }

  Result<void, CredentialStoreError> remove(std::string_view service,
                                            std::string_view entry) override {
    std::lock_guard lock(mutex_);
    if (g_store_timed_out.load()) return err(timed_out());
    DeadlineCalls calls(kCallDeadline);
    Attributes attributes(service, entry);
    GAsyncResult* r = calls.await([&](GAsyncReadyCallback cb, gpointer data) {
      secret_password_clearv(velmor_schema(), attributes.get(), calls.cancellable(), cb, data);
    });
    if (r == nullptr) return err(timed_out());
    GErrorHolder error;
    const gboolean removed = secret_password_clear_finish(r, &error.e);
    g_object_unref(r);
    if (error.e != nullptr) return err(other(error.text()));
    if (!removed) {
      return err(CredentialStoreError{CredentialStoreFailure::missing, "no such credential"});
    }
    return {};
  }

 private:
  static SecretService* connect(DeadlineCalls& calls, GErrorHolder& error) {
    GAsyncResult* r = calls.await([&](GAsyncReadyCallback cb, gpointer data) {
      secret_service_get(SECRET_SERVICE_OPEN_SESSION, calls.cancellable(), cb, data);
    });
    if (r == nullptr) return nullptr;
    SecretService* svc = secret_service_get_finish(r, &error.e);
    g_object_unref(r);
    return svc;
  }

  static Result<bool, CredentialStoreError> default_collection_locked(DeadlineCalls& calls,
                                                                      SecretService* svc) {
    GAsyncResult* r = calls.await([&](GAsyncReadyCallback cb, gpointer data) {
      secret_collection_for_alias(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                  calls.cancellable(), cb, data);
    });
    if (r == nullptr) return err(timed_out());
    GErrorHolder error;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_finish(r, &error.e));
    g_object_unref(r);
    if (error.e != nullptr) return err(other(error.text()));
    return collection && secret_collection_get_locked(collection.p);
  }

  std::mutex mutex_;
};

// Whether the session bus is reachable and a Secret Service is on it (running, or startable by
// D-Bus activation). Without a bus this fails within milliseconds.
bool secret_service_reachable() {
  DeadlineCalls calls(kCallDeadline);
  GAsyncResult* r = calls.await([&](GAsyncReadyCallback cb, gpointer data) {
    g_bus_get(G_BUS_TYPE_SESSION, calls.cancellable(), cb, data);
  });
  if (r == nullptr) return false;
  GErrorHolder error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_finish(r, &error.e));
  g_object_unref(r);
  if (!bus) return false;

  // `name_arg`, when given, is the call's one string argument.
  auto ask_bus = [&](const char* method, const char* name_arg, const GVariantType* reply_type) {
    GAsyncResult* reply = calls.await([&](GAsyncReadyCallback cb, gpointer data) {
      GVariant* args = name_arg != nullptr ? g_variant_new("(s)", name_arg) : nullptr;
      g_dbus_connection_call(bus.p, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", method, args, reply_type,
                             G_DBUS_CALL_FLAGS_NONE, -1, calls.cancellable(), cb, data);
    });
    if (reply == nullptr) return static_cast<GVariant*>(nullptr);
    GErrorHolder call_error;
    GVariant* value = g_dbus_connection_call_finish(bus.p, reply, &call_error.e);
    g_object_unref(reply);
    return value;
  };

  bool found = false;
  if (GVariant* owned = ask_bus("NameHasOwner", kSecretServiceName, G_VARIANT_TYPE("(b)"))) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    found = has_owner;
  }
  if (!found) {
    if (GVariant* names = ask_bus("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* iter = nullptr;
      g_variant_get(names, "(as)", &iter);
      const gchar* name = nullptr;
      while (!found && g_variant_iter_next(iter, "&s", &name)) {
        found = g_strcmp0(name, kSecretServiceName) == 0;
      }
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  return found;
}

struct StoreRegistry {
  std::mutex mutex;
  bool probed = false;
  std::shared_ptr<CredentialStore> system;
  // Innermost override last; each entry may be null ("cannot be set up").
  std::vector<std::shared_ptr<CredentialStore>> overrides;
};

StoreRegistry& registry() {
  static StoreRegistry r;
  return r;
}

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  StoreRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.overrides.empty()) return r.overrides.back();
  if (!r.probed) {
    // Decided once: a missing bus or service does not appear during a run, and probing again
    // on every key lookup would only add delay.
    if (secret_service_reachable()) r.system = std::make_shared<SecretServiceStore>();
    r.probed = true;
  }
  return r.system;
}

ScopedCredentialStoreOverride::ScopedCredentialStoreOverride(
    std::shared_ptr<CredentialStore> store) {
  StoreRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.overrides.push_back(std::move(store));
}

ScopedCredentialStoreOverride::~ScopedCredentialStoreOverride() {
  StoreRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.overrides.pop_back();
}

}  // namespace velmor::platform
