/*
 * Puts every look-up and the one store of a build through `Ask`, which counts the question and
 * runs a lambda that calls the event storage. A failure comes back as a data_source_error whose
 * text starts with the question, while event_not_found passes through unchanged so that
 * `GetProcess` can turn it into an empty answer. `Snapshot` goes straight to the database and is
 * not counted.
 */
#include "velta/kill_chain/builder/data_source.h"

#include <exception>
#include <utility>

#include "velta/kill_chain/event_storage.h"

namespace VELTA::kill_chain {

// Runs one storage question; a failure becomes a data_source_error naming it.
template <class Query>
auto KillChainDataSource::Ask(const char* question, Query&& query) -> decltype(query()) {
  // Counted before the query runs, so a question that fails is counted too.
  ++questions_;
  try {
    // This form also serves `StoreFileChange`, whose lambda returns nothing: a void function may
    // return a void expression.
    return query();
  } catch (const event_not_found&) {
    // Handlers are tried in order, so this one stands ahead of the general one; wrapped as a
    // data_source_error, an unknown process would end the build.
    throw;
  } catch (const std::exception& e) {
    // A failed process look-up with the reason "disk error" reads "process lookup: disk error".
    throw data_source_error(std::string(question) + ": " + e.what());
  }
}

KillChainDataSource::KillChainDataSource(std::shared_ptr<EventStorage> storage)
    : storage_(std::move(storage)) {}

std::unique_ptr<EventSnapshot> KillChainDataSource::Snapshot() {
  // The caller owns the snapshot and ends it by destroying it.
  return std::make_unique<EventSnapshot>(storage_->database());
}

std::optional<ProcessRecord> KillChainDataSource::GetProcess(std::uint64_t upid) {
  try {
    // The lambda may capture `upid` by reference because `Ask` runs it before returning and does
    // not keep it.
    return Ask("process lookup", [&] { return storage_->GetProcess(upid); });
  } catch (const event_not_found&) {
    return std::nullopt;
  }
}

std::vector<ProcessRecord> KillChainDataSource::GetChildProcesses(std::uint64_t parent_upid) {
  return Ask("child process lookup", [&] { return storage_->GetChildProcesses(parent_upid); });
}

std::vector<FileRecord> KillChainDataSource::GetFileChanges(std::uint64_t upid) {
  return Ask("file change lookup", [&] { return storage_->GetFileChanges(upid); });
}

std::vector<FileRecord> KillChainDataSource::GetFileChangesByName(const std::string& name) {
  return Ask("file change lookup", [&] { return storage_->GetFileChangesByName(name); });
}

std::vector<RenameRecord> KillChainDataSource::GetFileRenamesByName(const std::string& name) {
  return Ask("file rename lookup", [&] { return storage_->GetFileRenamesByName(name); });
}

std::vector<ConnectionRecord> KillChainDataSource::GetNetworkConnections(std::uint64_t upid) {
  return Ask("connection lookup", [&] { return storage_->GetNetworkConnections(upid); });
}

std::vector<RequestRecord> KillChainDataSource::GetHttpRequests(std::uint64_t upid) {
  return Ask("HTTP request lookup", [&] { return storage_->GetHttpRequests(upid); });
}

std::vector<ResponseRecord> KillChainDataSource::GetHttpResponses(std::uint64_t upid) {
  return Ask("HTTP response lookup", [&] { return storage_->GetHttpResponses(upid); });
}

HttpExchanges KillChainDataSource::GetHttpExchanges(std::uint64_t upid) {
  return Ask("HTTP exchange lookup", [&] { return storage_->GetHttpExchanges(upid); });
}

std::vector<ResponseRecord> KillChainDataSource::GetHttpDownloadsByMd5(const std::string& md5) {
  return Ask("HTTP download lookup", [&] { return storage_->GetHttpDownloadsByMd5(md5); });
}

std::vector<InjectionRecord> KillChainDataSource::GetInjections(std::uint64_t upid) {
  return Ask("injection lookup", [&] { return storage_->GetInjections(upid); });
}

std::vector<InjectionRecord> KillChainDataSource::GetInjectionsBySubject(std::uint64_t upid) {
  return Ask("injection lookup", [&] { return storage_->GetInjectionsBySubject(upid); });
}

RegistryChanges KillChainDataSource::GetRegistryChanges(std::uint64_t upid) {
  return Ask("registry lookup", [&] { return storage_->GetRegistryChanges(upid); });
}

void KillChainDataSource::StoreFileChange(const FileRecord& record) {
  Ask("file change store", [&] { storage_->StoreFileChange(record); });
}

}  // namespace VELTA::kill_chain
