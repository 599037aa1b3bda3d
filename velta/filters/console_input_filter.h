// The console-input rule module and the interactive-input filter: the rules of
// a console-input document or of the custom rules of the interactive-input
// section compiled into one named rete network, and the decision whether a
// console keyboard input event is dropped. Immutable once built.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "rete/nodes.h"
#include "settings/settings_ser/file_change_settings.h"
#include "velta/filters/exec_image_filter.h"
#include "velta/filters/filter_networks.h"

namespace VELTA::Messages {
class ConsoleKeyboardInput;
}

namespace VELTA::BL::Filter {
class RuleNetwork;
}  // namespace VELTA::BL::Filter

namespace VELTA::BL {

class ImageInfoFinder;
class AdministratorsMembership;

// The facts of one console-input event; owned by the caller for one match.
struct ConsoleInputFacts {
  std::wstring text;
  std::int32_t type = 0;
  ExecImageFacts process;
};

using ConsoleInputRules = std::vector<std::shared_ptr<Settings::InteractiveInputMatchRule>>;

// The input type of a document's "Type" text ("Interactive", "Pipe", "Amsi",
// any case); 0 for anything else.
std::int32_t ConsoleInputTypeCode(const std::wstring& name);

class ConsoleInputFilter {
 public:
  // The "//Filters/ConsoleInput" rules of the document at `path`, validated
  // against the schema; the rules read before a failure when one occurs.
  // Never throws.
  static ConsoleInputRules LoadRules(const std::wstring& path, const std::wstring& schema_path);

  // `restricting`: an include network. A network without productions matches
  // every event when it restricts and none otherwise.
  ConsoleInputFilter(const ConsoleInputRules& rules, const std::wstring& name, bool restricting);
  ~ConsoleInputFilter();
  ConsoleInputFilter(const ConsoleInputFilter&) = delete;
  ConsoleInputFilter& operator=(const ConsoleInputFilter&) = delete;

  // None when no field of the rule takes part.
  static std::shared_ptr<rete::production_node> CreateProductionNode(
      const Settings::InteractiveInputMatchRule& rule);
  static std::list<std::shared_ptr<rete::production_node>> CreateProductions(
      const Settings::InteractiveInputMatchRule& rule);
  // Appends the facts; true when the list is not empty.
  static bool CreateFacts(const ConsoleInputFacts& facts,
                          std::deque<rete::working_memory_element>& out);

  bool IsMatched(const ConsoleInputFacts& facts) const;

  const std::wstring& Name() const;
  std::size_t ProductionCount() const;

 private:
  std::unique_ptr<Filter::RuleNetwork> inner_;
};

std::unique_ptr<ConsoleInputFilter> MakeConsoleInputFilter(const ConsoleInputRules& rules,
                                                           const std::wstring& name,
                                                           bool restricting);

}  // namespace VELTA::BL

namespace VELTA::BL::Filters {

class InteractiveInputFilter : public Filter::FilterNetworks<ConsoleInputFilter> {
 public:
  // Reads the two documents (data folder + name) against data folder +
  // "filters.xsd" and compiles every network before it keeps any; an
  // exception of the rule engine leaves the constructor. `image_cache` and
  // `agent` may be empty.
  InteractiveInputFilter(const Settings::InteractiveInputNotificationSettings& settings,
                         const std::wstring& include_document_name,
                         const std::wstring& exclude_document_name,
                         std::shared_ptr<ImageInfoFinder> image_cache,
                         const AdministratorsMembership* agent, const std::wstring& data_folder);
  ~InteractiveInputFilter();
  InteractiveInputFilter(const InteractiveInputFilter&) = delete;
  InteractiveInputFilter& operator=(const InteractiveInputFilter&) = delete;

  // True: the event is dropped. A message without process is kept.
  bool IsFiltered(const Messages::ConsoleKeyboardInput& message) const;
  void CreateFacts(ConsoleInputFacts& facts, const Messages::ConsoleKeyboardInput& message) const;

 private:
  const AdministratorsMembership* agent_ = nullptr;
  std::shared_ptr<ImageInfoFinder> imageCache_;
};

}  // namespace VELTA::BL::Filters
