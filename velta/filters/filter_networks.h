// The four networks of a per-kind filter and how they are built from its
// settings section and the two predefined documents: the predefined ones when
// their document holds rules, the custom ones when their switch is on and
// their list is not empty; the mode is the section's TransferMode only when a
// custom network is in use, else All.
#pragma once

#include <memory>
#include <string>

#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"

namespace VELTA::BL::Filter {

// The full paths of a kind's two predefined documents and of their schema.
struct FilterDocuments {
  std::wstring include;
  std::wstring exclude;
  std::wstring schema;
};

enum class NetworkOrder { PredefinedFirst, CustomFirst };

template <class Network>
class FilterNetworks {
 public:
  EventTransferMode Mode() const { return mode_; }
  bool CustomIncludeInUse() const { return customIncludeInUse_; }
  bool CustomExcludeInUse() const { return customExcludeInUse_; }
  const Network* CustomInclude() const { return customInclude_.get(); }
  const Network* CustomExclude() const { return customExclude_.get(); }
  const Network* PredefinedInclude() const { return predefinedInclude_.get(); }
  const Network* PredefinedExclude() const { return predefinedExclude_.get(); }

 protected:
  // `load` (path, schema path) reads a document's rules; `make` (rules, name,
  // include) compiles a network. `module` and `filter` name the log lines of
  // the predefined and the custom rule counts; a null `module` logs no
  // predefined counts. Every network is built before
  // any is kept; an exception of the rule engine leaves the constructor.
  template <class Settings, class Load, class Make>
  FilterNetworks(const Settings& settings, const std::wstring& include_document_name,
                 const std::wstring& exclude_document_name, const std::wstring& data_folder,
                 const char* module, const char* filter, Load load, Make make)
      : FilterNetworks(
            settings,
            FilterDocuments{data_folder + include_document_name,
                            data_folder + exclude_document_name, data_folder + L"filters.xsd"},
            NetworkOrder::PredefinedFirst, module, filter, load, make) {}

  // The same from the documents' full paths; `order` says which networks are
  // built (and logged) first: the predefined include then exclude ones, or
  // the custom include and exclude ones followed by the predefined exclude
  // then include ones.
  template <class Settings, class Load, class Make>
  FilterNetworks(const Settings& settings, const FilterDocuments& documents, NetworkOrder order,
                 const char* module, const char* filter, Load load, Make make) {
    const auto& exclude_rules = settings.ExcludeFilterRules.Get();
    const auto& include_rules = settings.IncludeFilterRules.Get();
    const bool exclude_in_use = settings.UseExcludeFilter.Get() && !exclude_rules.empty();
    const bool include_in_use = settings.UseIncludeFilter.Get() && !include_rules.empty();
    std::unique_ptr<Network> predefined_include, predefined_exclude, custom_include, custom_exclude;
    auto predefined = [&](bool include) {
      const std::wstring& path = include ? documents.include : documents.exclude;
      const auto rules = load(path, documents.schema);
      if (module != nullptr) {
        VELTA_FILTER_LOG(400) << module << " predefined " << (include ? "include" : "exclude")
                              << " filter size = " << rules.size() << " path = " << path;
      }
      auto& network = include ? predefined_include : predefined_exclude;
      if (!rules.empty())
        network = make(rules, include ? L"PredefinedInclude" : L"PredefinedExclude", include);
    };
    auto custom = [&] {
      VELTA_FILTER_LOG(400) << filter << " include filter size = " << include_rules.size();
      if (include_in_use) custom_include = make(include_rules.items(), L"CustomInclude", true);
      VELTA_FILTER_LOG(400) << filter << " exclude filter size = " << exclude_rules.size();
      if (exclude_in_use) custom_exclude = make(exclude_rules.items(), L"CustomExclude", false);
    };
    if (order == NetworkOrder::PredefinedFirst) {
      predefined(true);
      predefined(false);
      custom();
    } else {
      custom();
      predefined(false);
      predefined(true);
    }

    mode_ =
        (include_in_use || exclude_in_use) ? settings.TransferMode.Get() : EventTransferMode::All;
    customIncludeInUse_ = include_in_use;
    customExcludeInUse_ = exclude_in_use;
    customInclude_ = std::move(custom_include);
    customExclude_ = std::move(custom_exclude);
    predefinedInclude_ = std::move(predefined_include);
    predefinedExclude_ = std::move(predefined_exclude);
  }
  ~FilterNetworks() = default;

  EventTransferMode mode_ = EventTransferMode::All;
  bool customIncludeInUse_ = false;
  bool customExcludeInUse_ = false;
  std::unique_ptr<Network> customInclude_;
  std::unique_ptr<Network> customExclude_;
  std::unique_ptr<Network> predefinedInclude_;
  std::unique_ptr<Network> predefinedExclude_;
};

}  // namespace VELTA::BL::Filter
