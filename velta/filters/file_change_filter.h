// The file-change rule module and filter: the rules of a file-change document
// or of the custom rules of the file-change section compiled into one named
// rete network, and the decision whether a FileChanged event is dropped.
// Immutable once built: producers replace the whole filter when the section or
// the documents change.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "component/predicates/predicate.h"
#include "rete/nodes.h"
#include "settings/settings_ser/file_change_settings.h"
#include "velta/filters/filter_networks.h"

namespace VELTA::Messages {
class FileChanged;
}

namespace VELTA::BL::Filter {

class RuleNetwork;

// "btws": met when the fact's and the condition's integers share at least one
// set bit; a text comparison is never met.
class BitwiseMaskMatch : public ComparePredicate {
 public:
  BitwiseMaskMatch() : ComparePredicate(L"btws", false) {}
  bool match(std::wstring_view, std::wstring_view) const override { return false; }
  bool compare(const rete::item&, const std::wstring&) const override { return false; }
  bool compare(std::int64_t fact, std::int64_t condition) const override {
    return (fact & condition) != 0;
  }
  using ComparePredicate::compare;
};

}  // namespace VELTA::BL::Filter

namespace VELTA::BL {

// The facts of one file event; owned by the caller for one match.
struct FileChangeFacts {
  std::wstring filePath;
  std::wstring prevFilePath;
  std::wstring header;
  std::int32_t operation = 0;
  std::uint32_t openFlags = 0;
  bool deleteAfterReboot = false;
  std::wstring processPath;
  std::wstring cmdline;
  std::wstring descr;
  std::wstring oname;
  std::wstring product;
  std::wstring version;
  std::wstring subject;
  std::wstring issuer;
  std::wstring md5;
  std::wstring sha256;
};

using FileChangeRules = std::vector<std::shared_ptr<Settings::FileChangeMatchRule>>;

// The operation code of a document's operation name ("Create" ... "Copy",
// any case); 0 for an empty or unknown name.
std::uint32_t FileOperationCode(const std::wstring& name);

class FileChangeFilter {
 public:
  // The "//Filters/File" rules of the document at `path`, validated against
  // the schema; the rules read before a failure when one occurs (an
  // OpenFlagsMask that is not a number is one). Never throws.
  static FileChangeRules LoadRules(const std::wstring& path, const std::wstring& schema_path);

  // `restricting`: an include network. A network left without productions
  // matches every event when it restricts and none otherwise, so that an
  // exclude rule with nothing to test never drops all file telemetry.
  FileChangeFilter(const FileChangeRules& rules, const std::wstring& name, bool restricting);
  ~FileChangeFilter();
  FileChangeFilter(const FileChangeFilter&) = delete;
  FileChangeFilter& operator=(const FileChangeFilter&) = delete;

  // None when no field of the rule takes part.
  static std::shared_ptr<rete::production_node> CreateProductionNode(
      const Settings::FileChangeMatchRule& rule);
  static std::list<std::shared_ptr<rete::production_node>> CreateProductions(
      const Settings::FileChangeMatchRule& rule);
  // Appends the facts; true when the list is not empty.
  static bool CreateFacts(const FileChangeFacts& facts,
                          std::deque<rete::working_memory_element>& out);

  bool IsMatched(const FileChangeFacts& facts) const;

  const std::wstring& Name() const;
  std::size_t ProductionCount() const;

 private:
  std::unique_ptr<Filter::RuleNetwork> inner_;
};

std::unique_ptr<FileChangeFilter> MakeFileChangeFilter(const FileChangeRules& rules,
                                                       const std::wstring& name, bool restricting);

}  // namespace VELTA::BL

namespace VELTA::BL::Filters {

class FileChangedFilter : public Filter::FilterNetworks<FileChangeFilter> {
 public:
  // Reads the two documents (data folder + name) against data folder +
  // "filters.xsd" and compiles every network before it keeps any; an
  // exception of the rule engine leaves the constructor.
  FileChangedFilter(const Settings::FileChangeNotificationSettings& settings,
                    const std::wstring& include_document_name,
                    const std::wstring& exclude_document_name, const std::wstring& data_folder);
  ~FileChangedFilter();
  FileChangedFilter(const FileChangedFilter&) = delete;
  FileChangedFilter& operator=(const FileChangedFilter&) = delete;

  // True: the event is dropped. Safe on any number of threads.
  bool IsFiltered(const Messages::FileChanged& message) const;
  void CreateFacts(FileChangeFacts& facts, const Messages::FileChanged& message) const;
};

}  // namespace VELTA::BL::Filters
