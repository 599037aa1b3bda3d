/*
 * Answers which watched program a process image is by matching its names and version texts against
 * a built-in rule table. The table is turned once into productions of a rete network. Each
 * categorization then adds the request's texts as facts, reads the activated productions, takes
 * the facts out again and answers with the highest priority. A second categorizer stands in front
 * of another one and passes on only requests whose answer it does not hold. Both change their own
 * members during a call, the network in one and the key buffer and answer table in the other.
 */
#include "interpreter/categorization.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "component/predicates/predicates.h"

namespace interpreter::services::categorization {
namespace {

// Rules and facts both take their attribute names from these constants; a name spelled differently
// on one side would make the rule silently never match.
constexpr wchar_t kFileName[] = L"File.Name";
constexpr wchar_t kFilePath[] = L"File.Path";
constexpr wchar_t kVendorName[] = L"Vendor.Name";
constexpr wchar_t kProductName[] = L"Product.Name";
constexpr wchar_t kFileDescription[] = L"File.Description";
constexpr wchar_t kOriginalName[] = L"File.OriginalName";

// One condition of a rule: the attribute it tests and the text it wants.
// `exact` texts compare case-sensitively; the others ignore case.
// `any_attribute` leaves the attribute a variable, so that the condition holds
// for a fact of any attribute with that text.
struct Test {
  const wchar_t* attribute;
  const wchar_t* text;
  bool exact = false;
  bool any_attribute = false;
};

struct Production {
  const wchar_t* name;
  // Compared across the matched productions of all tools, not only within one; the larger number
  // wins.
  std::uint16_t priority;
  std::vector<Test> tests;
};

// Productions of one tool are alternatives, while the tests inside one production must all hold.
// Whichever of them matches, the answer is the same id and category.
struct Tool {
  std::int32_t interpreter;
  std::int32_t category;
  std::vector<Production> productions;
};

// A tool whose productions are file names of one priority, under the tool's name.
Tool ByName(std::int32_t id, std::int32_t category, const wchar_t* name, std::uint16_t priority,
            std::initializer_list<const wchar_t*> files) {
  Tool tool{id, category, {}};
  // One production per file, so any single name is enough: java.exe and javaw.exe give two
  // productions for id 25. Putting both tests into one production would ask for both names at
  // once.
  for (const wchar_t* file : files)
    tool.productions.push_back({name, priority, {{kFileName, file}}});
  return tool;
}

// The ids are also the keys of the recognizer table in recognition.cpp, so renumbering a tool here
// alone would select another tool's extensions there. An id without an entry there, such as 17,
// yields no files.
std::vector<Tool> RuleTable() {
  constexpr auto S = InterpreterCategory::Script;
  constexpr auto D = InterpreterCategory::Document;
  std::vector<Tool> t;
  t.push_back(ByName(1, S, L"WindowsCommandProcessor", 10, {L"cmd.exe"}));
  t.push_back({2, S, {{L"RegistryConsoleTool", 70, {{kFileName, L"reg.exe", false, true}}}}});
  t.push_back(ByName(3, S, L"RegistryEditor", 70, {L"regedit.exe"}));
  t.push_back(ByName(4, S, L"RegistryEditorUtility", 70, {L"regedt32.exe"}));
  t.push_back(ByName(5, S, L"ConsoleBasedScriptHost", 10, {L"cscript.exe"}));
  t.push_back(ByName(6, S, L"WindowsBasedScriptHost", 10, {L"wscript.exe"}));
  t.push_back(ByName(7, S, L"MicrosoftManagementConsole", 10, {L"mmc.exe"}));
  t.push_back(ByName(8, S, L"WindowsInstaller", 10, {L"msiexec.exe"}));
  t.push_back(ByName(9, S, L"HtmlApplicationHost", 10, {L"mshta.exe"}));
  t.push_back(ByName(10, S, L"WindowsHostProcess", 10, {L"rundll32.exe"}));
  t.push_back(ByName(11, S, L"RunLegacyCplElevated", 10, {L"runlegacycplelevated.exe"}));
  t.push_back(ByName(12, S, L"WindowsControlPanel", 10, {L"control.exe"}));
  t.push_back(ByName(14, S, L"RegisterServer", 70, {L"regsvr32.exe"}));
  t.push_back(ByName(15, S, L"WindowsApplicationAHost", 10, {L"wwahost.exe"}));
  t.push_back(ByName(16, S, L"HtmlHelpExecutable", 10, {L"hh.exe"}));
  t.push_back(ByName(17, S, L"MicrosoftBuildTool", 10, {L"msbuild.exe"}));
  t.push_back(ByName(18, S, L"NetServicesInstallationUtility", 70, {L"regsvcs.exe"}));
  t.push_back(ByName(19, S, L"NetAssemblyRegistrationUtility", 70, {L"regasm.exe"}));
  t.push_back(ByName(20, S, L"NetFrameworkInstallationUtility", 70, {L"installutil.exe"}));
  // The second production knows a renamed copy by its version texts. An image called ruby.exe that
  // carries all three matches at 90 as well as Ruby's rule at 10, and the answer is 21.
  t.push_back({21,
               S,
               {{L"PowershellInterpreter", 10, {{kFileName, L"powershell.exe"}}},
                {L"PowershellInterpreter",
                 90,
                 {{kVendorName, L"Microsoft Corporation"},
                  {kFileDescription, L"Windows PowerShell"},
                  {kOriginalName, L"PowerShell.exe"}}}}});
  t.push_back(ByName(22, S, L"PerlInterpreter", 10, {L"perl.exe"}));
  t.push_back({23,
               S,
               {{L"PythonInterpreter", 50, {{kFileName, L"python.exe"}}},
                {L"PythonInterpreter", 80, {{kFileName, L"pythonw.exe"}}},
                {L"PythonInterpreter",
                 100,
                 {{kFileName, L"python.exe"},
                  {kVendorName, L"Python Software Foundation", true},
                  {kProductName, L"Python", true}}}}});
  t.push_back(ByName(24, S, L"RubyInterpreter", 10, {L"ruby.exe", L"rubyw.exe"}));
  t.push_back(ByName(25, S, L"JavaInterpreter", 10, {L"java.exe", L"javaw.exe"}));
  t.push_back(ByName(
      26, S, L"AutoHotkeyInterpreter", 10,
      {L"autohotkey.exe", L"autohotkeya32.exe", L"autohotkeyu32.exe", L"autohotkeyu64.exe"}));
  t.push_back(
      ByName(27, S, L"AutoItInterpreter", 10, {L"autoit.exe", L"autoit3_x64.exe", L"autoit3.exe"}));
  t.push_back({28,
               D,
               {{L"WindowsWord", 10, {{kFileName, L"winword.exe"}}},
                {L"WindowsWord",
                 100,
                 {{kVendorName, L"Microsoft Corporation", true},
                  {kProductName, L"Microsoft Office", true}}}}});
  t.push_back(ByName(29, D, L"WindowsExcel", 10, {L"excel.exe"}));
  t.push_back(ByName(30, D, L"WindowsWordpad", 10, {L"wordpad.exe"}));
  t.push_back(ByName(31, D, L"WindowsPowerpoint", 10, {L"powerpnt.exe"}));
  t.push_back(ByName(32, D, L"AcrobatReader", 10, {L"acrord32.exe"}));
  t.push_back(ByName(33, D, L"GoogleChrome", 10, {L"chrome.exe"}));
  // The last file goes under another production name, which ByName cannot give, so it is appended
  // by hand; id and category stay those of the tool.
  Tool edge = ByName(34, D, L"MicrosoftEdge", 10,
                     {L"MicrosoftEdgeCP.exe", L"MicrosoftEdgeSH.exe", L"MicrosoftEdgeBCHost.exe",
                      L"MicrosoftEdge.exe", L"MicrosoftPdfReader.exe", L"browser_broker.exe"});
  edge.productions.push_back({L"msedge", 10, {{kFileName, L"msedge.exe"}}});
  t.push_back(std::move(edge));
  return t;
}

// The three fields follow the order CreateFacts uses: identity, attribute, value. The identity is
// a variable because no rule cares about it.
rete::condition MakeCondition(const Test& test, const std::shared_ptr<const rete::iequal>& iequal) {
  const std::wstring variable = std::wstring(L"#") + test.attribute;
  rete::field attribute = test.any_attribute ? rete::field(variable) : rete::field(test.attribute);
  rete::field value = test.exact ? rete::field(test.text) : rete::field(iequal, test.text);
  return rete::condition(rete::field(variable), std::move(attribute), std::move(value));
}

}  // namespace

std::deque<rete::working_memory_element> ReteCategorizerEngine::CreateFacts(
    const CategorizeRequest& request) {
  // Product before vendor: the order facts enter the network is part of the contract.
  const std::pair<const wchar_t*, const std::wstring*> fields[] = {
      {kFileName, &request.FileName},
      {kFilePath, &request.FilePath},
      {kProductName, &request.ProductName},
      {kVendorName, &request.VendorName},
      {kFileDescription, &request.FileDescription},
      {kOriginalName, &request.OriginalFileName},
  };
  std::deque<rete::working_memory_element> facts;
  for (const auto& [attribute, text] : fields) {
    // A production that tests a skipped attribute cannot match: without a vendor, for example,
    // Python's rule of priority 100 drops out and python.exe is still found at 50.
    if (!text->empty())
      facts.emplace_back(rete::field(L"*"), rete::field(attribute), rete::field(*text));
  }
  return facts;
}

CategorizeResult ReteCategorizerEngine::Categorize(const CategorizeRequest& request) {
  const auto facts = CreateFacts(request);
  std::vector<std::shared_ptr<InterpreterProductionNode>> matched;
  // The network is shared by every call: a failure half-way must still take
  // out the facts already added, or they would answer for the next request.
  std::size_t added = 0;
  try {
    // `added` grows only after add_fact returns. If the third call throws, it is still 2, and the
    // handler removes facts 0 and 1 alone.
    for (; added < facts.size(); ++added) network_->add_fact(facts[added]);
    // Must be read while the facts are still in the network, since activation depends on them.
    const auto activated = network_->activated_productions();
    for (const auto& production : *activated) {
      // The cast is unchecked: every production in the network given to the constructor must be an
      // InterpreterProductionNode, as those of BuildReteCategorizerEngine are.
      matched.push_back(std::static_pointer_cast<InterpreterProductionNode>(production));
    }
  } catch (...) {
    for (std::size_t i = 0; i < added; ++i) {
      auto fact = facts[i];
      network_->remove_fact(fact);
    }
    // The caller sees the failure itself, not an answer of "none of the watched programs".
    throw;
  }
  // Stands before the early return below, so that a request without a match also leaves no facts
  // behind.
  network_->remove_facts(facts);

  // The stable sort keeps equal priorities in the order the network reported them; a plain sort
  // would leave the winner of a tie open.
  std::stable_sort(matched.begin(), matched.end(),
                   [](const auto& a, const auto& b) { return a->Priority > b->Priority; });
  if (matched.empty()) return {};
  return {matched.front()->Interpreter, matched.front()->Category};
}

std::unique_ptr<Categorizer> BuildReteCategorizerEngine() {
  auto network = std::make_shared<rete::network>(rete::make_node_factory());
  const auto iequal = std::make_shared<const rete::iequal>(L"iequal");
  for (const Tool& tool : RuleTable()) {
    for (const Production& p : tool.productions) {
      auto production = std::make_shared<InterpreterProductionNode>(p.name, tool.interpreter,
                                                                    tool.category, p.priority);
      for (const Test& test : p.tests) production->add_condition(MakeCondition(test, iequal));
      // Added only once its conditions are complete. Table order becomes the order of adding, so
      // moving a row can change which tool wins a tie.
      network->add_production(production);
    }
  }
  return std::make_unique<ReteCategorizerEngine>(std::move(network));
}

// `capacity` counts remembered answers, not bytes. With 0 the table is emptied before each
// insertion and so still holds the latest answer.
RememberingCategorizer::RememberingCategorizer(std::unique_ptr<Categorizer> inner,
                                               std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity) {}

// `inner` must not be null, as every miss calls it. If it throws, nothing is stored and the same
// request is tried afresh next time.
CategorizeResult RememberingCategorizer::Categorize(const CategorizeRequest& request) {
  // The fields one after the other, each after its length in two units of
  // fixed width: two requests have one key only when every field is the
  // same. (The key is never shown; decimal lengths cost a printf each.)
  key_.clear();
  // Without lengths, the names "ab", "c" and "a", "bc" would run together into the same key. Texts
  // enter as they are, so CMD.EXE and cmd.exe take two entries.
  for (const std::wstring* field :
       {&request.FileName, &request.FilePath, &request.VendorName, &request.ProductName,
        &request.FileDescription, &request.OriginalFileName}) {
    const std::uint64_t size = field->size();
    // Low 16 bits first, then the rest: a length of 70000 (0x11170) becomes 0x1170 and 0x1.
    key_ += static_cast<wchar_t>(size & 0xFFFFu);
    key_ += static_cast<wchar_t>(size >> 16);
    key_ += *field;
  }
  if (const auto it = answers_.find(key_); it != answers_.end()) return it->second;
  const CategorizeResult result = inner_->Categorize(request);
  // A full table starts again: the images a machine runs repeat, so the
  // ones still running come back at once.
  if (answers_.size() >= capacity_) answers_.clear();
  // The table gets its own copy of the key, because `key_` is reused as the buffer of the next
  // call.
  answers_.emplace(key_, result);
  return result;
}

}  // namespace interpreter::services::categorization
