// The kill-chain builder's view of the stored history: each question goes to
// one query of the event storage. An unknown process is an answer (no node),
// not a failure; any other storage failure ends the build with its reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velta/kill_chain/event_lookups.h"

namespace VELTA::kill_chain {

class EventStorage;
class EventSnapshot;

// A storage failure during a build; its text names the question.
class data_source_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class KillChainDataSource {
 public:
  explicit KillChainDataSource(std::shared_ptr<EventStorage> storage);

  // Nullopt when the store holds no start of the process.
  std::optional<ProcessRecord> GetProcess(std::uint64_t upid);
  std::vector<ProcessRecord> GetChildProcesses(std::uint64_t parent_upid);
  std::vector<FileRecord> GetFileChanges(std::uint64_t upid);
  std::vector<FileRecord> GetFileChangesByName(const std::string& name);
  std::vector<RenameRecord> GetFileRenamesByName(const std::string& name);
  std::vector<ConnectionRecord> GetNetworkConnections(std::uint64_t upid);
  std::vector<RequestRecord> GetHttpRequests(std::uint64_t upid);
  std::vector<ResponseRecord> GetHttpResponses(std::uint64_t upid);
  HttpExchanges GetHttpExchanges(std::uint64_t upid);
  std::vector<ResponseRecord> GetHttpDownloadsByMd5(const std::string& md5);
  std::vector<InjectionRecord> GetInjections(std::uint64_t upid);
  std::vector<InjectionRecord> GetInjectionsBySubject(std::uint64_t upid);
  RegistryChanges GetRegistryChanges(std::uint64_t upid);
  // Writes a file record back as a created file of its process.
  void StoreFileChange(const FileRecord& record);

  // One read snapshot of the storage for the questions this thread asks
  // while it lives (EventSnapshot): a walk's look-ups take one transaction
  // instead of one each. Nothing may be stored through the source meanwhile.
  std::unique_ptr<EventSnapshot> Snapshot();

  // The questions asked so far (each a look-up of the storage or two).
  std::size_t questions() const { return questions_; }

 private:
  template <class Query>
  auto Ask(const char* question, Query&& query) -> decltype(query());

  std::shared_ptr<EventStorage> storage_;
  std::size_t questions_ = 0;
};

}  // namespace VELTA::kill_chain
