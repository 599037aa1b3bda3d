// The YARA classifier: one compiled set of YARA rules, the compilers that
// build it and the scans of files against it, with what each scan reports
// (matched rules with their metas and string matches), filtered by the
// caller's tag and identifier expressions and bounded by its rule limit.
// Rule files come from tasks, so a compiler refuses every include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/handle.h"

// YARA's own types; <yara.h> stays out of this header (its ERROR_* macros
// clash with the Win32 codes).
struct YR_RULES;
struct YR_RULE;
struct YR_SCAN_CONTEXT;
struct _YR_COMPILER;
typedef struct _YR_COMPILER YR_COMPILER;

namespace interpreter::services::recognition {
class BoundedRegex;
}

namespace system_audit::yara {

// Destroys a compiled rule set and logs YARA's status; nothing for none.
struct rules_deleter {
  void operator()(YR_RULES* rules) const;
};
using rules_ptr = std::unique_ptr<YR_RULES, rules_deleter>;

// Destroys a compiler (the owner of one returned by create_compiler).
struct compiler_deleter {
  void operator()(YR_COMPILER* compiler) const;
};
using compiler_ptr = std::unique_ptr<YR_COMPILER, compiler_deleter>;

// A meta's value: boolean, integer or text, in this order of alternatives.
using meta_value = std::variant<bool, std::int64_t, std::string>;

struct string_match {
  std::uint64_t offset = 0;  // the match's base plus its offset
  std::vector<std::uint8_t> data;
  bool operator==(const string_match&) const = default;
};

// One reported rule.
struct rule_match {
  std::string identifier;
  std::vector<std::pair<std::string, meta_value>> metas;  // in the rule's order
  // In the order of the rule's strings, then of YARA's match list.
  std::vector<string_match> matches;
  bool operator==(const rule_match&) const = default;
};

using hint_expression = std::shared_ptr<const interpreter::services::recognition::BoundedRegex>;

// One scan's settings and results; the scan callback's user data.
struct scan_context {
  // The hints are case-sensitive ECMAScript expressions (UTF-8), compiled
  // when not empty; one that does not compile throws std::invalid_argument.
  scan_context(std::uint32_t rule_limit, int scan_flags, std::uint32_t timeout,
               const std::string& tag_hints, const std::string& id_hints);

  bool has_results() const { return !results.empty(); }

  std::uint32_t rule_limit = 0;  // 0: no limit
  std::uint32_t rule_counter = 0;
  int scan_flags = 0;         // YARA's scan flags (SCAN_FLAGS_FAST_MODE or 0)
  std::uint32_t timeout = 0;  // seconds, 0 for none
  std::vector<rule_match> results;
  hint_expression tag_expression;
  hint_expression identifier_expression;
  // Data handed to a module the rules import, by the module's exact name.
  std::map<std::string, std::string> module_data;
};

// YARA's callbacks, as the classifier installs them.
void compiler_message(int error_level, const char* file_name, int line_number, const YR_RULE* rule,
                      const char* message, void* user_data);
int scan_callback(YR_SCAN_CONTEXT* context, int message, void* message_data, void* user_data);

class classifier {
 public:
  classifier();
  ~classifier();
  classifier(const classifier&) = delete;
  classifier& operator=(const classifier&) = delete;

  // A compiler whose messages are logged and whose includes are refused.
  // Throws `exception` with YARA's status when none can be made.
  compiler_ptr create_compiler();
  // Compiles the rules read from `file` (an open handle of platform/fs) under
  // `name_space` (YARA's "default" when none); throws `exception` code 11
  // when the file has errors. Returns 0.
  int add_rules(YR_COMPILER* compiler, HANDLE file, const std::string& file_name,
                const std::optional<std::string>& name_space = std::nullopt);
  // Makes the compiler's rules the classifier's rule set and returns their
  // number; on failure the previous set stays.
  std::size_t take_rules(YR_COMPILER* compiler);
  // The rule set's identifiers in its order; none before a set was taken.
  std::vector<std::string> rule_identifiers() const;
  // Scans the regular file at `path` (a Windows path, UTF-8); true when the
  // scan ended without error. Anything but a regular file answers false.
  // Throws `exception` code 29 when no rules were taken.
  bool scan_file(const std::string& path, scan_context& context);

 private:
  mutable std::mutex mutex_;
  rules_ptr rules_;
};

}  // namespace system_audit::yara
