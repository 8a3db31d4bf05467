/*
 * Keeps credentials in a map and lets a test script the store's behaviour: chosen failures for
 * reads, writes and removes, and a gate that holds readers until they are released. One mutex
 * guards the entries, the failures, the counters and the gate. The methods put, get, contains and
 * size pass by the failures and the gate, so a test can prepare and inspect the contents whatever
 * is scripted.
 */
#include "velmor/testing/memory_credential_store.hpp"

#include <chrono>

namespace velmor::testing {
namespace {

using platform::CredentialStoreError;
using platform::CredentialStoreFailure;

CredentialStoreError scripted(CredentialStoreFailure kind) {
  return {kind, kind == CredentialStoreFailure::missing ? "element not found"
                                                        : "scripted credential store failure"};
}

}  // namespace

Result<SecretString, CredentialStoreError> MemoryCredentialStore::read(std::string_view service,
                                                                       std::string_view entry) {
  std::unique_lock lock(mutex_);
  // A held read counts itself for wait_for_held_reads, then waits with the mutex released, so
  // other calls go on meanwhile. The failure and the entry are looked up after the release and so
  // reflect changes made during the hold.
  if (reads_held_) {
    ++held_reads_;
    hold_changed_.notify_all();
    hold_changed_.wait(lock, [this] { return !reads_held_; });
    --held_reads_;
  }
  if (read_failure_) return err(scripted(*read_failure_));
  auto it = entries_.find(key(service, entry));
  if (it == entries_.end()) return err(scripted(CredentialStoreFailure::missing));
  return SecretString(it->second);
}

Result<void, CredentialStoreError> MemoryCredentialStore::write(std::string_view service,
                                                                std::string_view entry,
                                                                std::string_view secret) {
  std::lock_guard lock(mutex_);
  // A scripted failure leaves both the entry and the write count as they were.
  if (write_failure_) return err(scripted(*write_failure_));
  entries_[key(service, entry)] = std::string(secret);
  ++writes_;
  return {};
}

Result<void, CredentialStoreError> MemoryCredentialStore::remove(std::string_view service,
                                                                 std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (remove_failure_) return err(scripted(*remove_failure_));
  if (entries_.erase(key(service, entry)) == 0) {
    return err(scripted(CredentialStoreFailure::missing));
  }
  return {};
}

// The failure applies to every later read until it is replaced; nullopt lets reads work again.
void MemoryCredentialStore::fail_reads(std::optional<CredentialStoreFailure> failure) {
  std::lock_guard lock(mutex_);
  read_failure_ = failure;
}
void MemoryCredentialStore::fail_writes(std::optional<CredentialStoreFailure> failure) {
  std::lock_guard lock(mutex_);
  write_failure_ = failure;
}
void MemoryCredentialStore::fail_removes(std::optional<CredentialStoreFailure> failure) {
  std::lock_guard lock(mutex_);
  remove_failure_ = failure;
}

// Overwrites an existing entry and, unlike write, does not raise the write count.
void MemoryCredentialStore::put(std::string_view service, std::string_view entry,
                                std::string_view secret) {
  std::lock_guard lock(mutex_);
  entries_[key(service, entry)] = std::string(secret);
}

std::optional<std::string> MemoryCredentialStore::get(std::string_view service,
                                                      std::string_view entry) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key(service, entry));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Takes no lock here, since get takes it.
bool MemoryCredentialStore::contains(std::string_view service, std::string_view entry) const {
  return get(service, entry).has_value();
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void MemoryCredentialStore::hold_reads() {
  std::lock_guard lock(mutex_);
  reads_held_ = true;
}

void MemoryCredentialStore::release_reads() {
  {
    std::lock_guard lock(mutex_);
    reads_held_ = false;
  }
  hold_changed_.notify_all();
}

// Waits up to 20 seconds until at least count reads are held at the same time, and returns false
// if that does not happen. Reads already released no longer count, so this belongs between
// hold_reads and release_reads.
bool MemoryCredentialStore::wait_for_held_reads(std::size_t count) {
  std::unique_lock lock(mutex_);
  return hold_changed_.wait_for(lock, std::chrono::seconds(20),
                                [&] { return held_reads_ >= count; });
}

int MemoryCredentialStore::write_count() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace velmor::testing
