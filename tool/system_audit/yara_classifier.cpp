#include "tool/system_audit/yara_classifier.h"

#include <climits>
#include <cstring>

#include "interpreter/bounded_regex.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file_handle.h"
#include "tool/system_audit/logger.h"
#include "tool/system_audit/yara_exception.h"

// Last: YARA defines ERROR_SUCCESS and other Win32 names as macros of its own.
#include <yara.h>
#undef ERROR_SUCCESS
// The modules' helper macro of the same name as our context.
#undef scan_context

namespace system_audit::yara {

namespace {

using interpreter::services::recognition::BoundedRegex;
using interpreter::services::recognition::RegexDialect;
using interpreter::services::recognition::RegexLimitExceeded;

constexpr const char* kSource = "tool\\system_audit\\yara_classifier";
constexpr int kYaraSuccess = 0;
constexpr int kRulesWithErrors = 11;
constexpr int kNoRules = 29;
// A compiler used out of YARA's order (YARA's ERROR_INVALID_ARGUMENT).
constexpr int kMisuse = 29;

void log_line(int level, const std::string& text) {
  if (log_enabled(level)) logger().stream(level) << text;
}

hint_expression compile_hint(const std::string& text) {
  if (text.empty()) return nullptr;
  // Hints come with the task; the bounded engine keeps a hostile expression
  // from running a scan for minutes or exhausting the stack.
  return std::make_shared<const BoundedRegex>(platform::Utf8ToWide(text), false,
                                              interpreter::services::recognition::RegexLimits{},
                                              nullptr, RegexDialect::ecmascript);
}

void log_limit_skip(const BoundedRegex& expression, const YR_RULE* rule) {
  if (!log_enabled(300)) return;
  logger().stream(300) << "YARA: rule skipped: the expression \"" << expression.pattern()
                       << "\" reached its search limit, rule = " << rule->identifier;
}

// Whether `expression` finds a match in `text`, a rule's tag or identifier;
// a search that hits the engine's limit skips the rule.
bool hint_matches(const BoundedRegex& expression, const char* text, const YR_RULE* rule) {
  try {
    return expression.Search(platform::Utf8ToWide(text));
  } catch (const RegexLimitExceeded&) {
    log_limit_skip(expression, rule);
    return false;
  }
}

// Whether the rule passes the context's tag and identifier expressions.
bool passes_hints(const scan_context& context, const YR_RULE* rule) {
  if (context.tag_expression) {
    // A rule without tags passes: YARA gives it no tag list at all.
    const char* tag = nullptr;
    yr_rule_tags_foreach(rule, tag) {
      if (!hint_matches(*context.tag_expression, tag, rule)) return false;
    }
  }
  return !context.identifier_expression ||
         hint_matches(*context.identifier_expression, rule->identifier, rule);
}

rule_match make_match(YR_SCAN_CONTEXT* scan, const YR_RULE* rule) {
  rule_match record;
  record.identifier = rule->identifier;
  const YR_META* meta = nullptr;
  yr_rule_metas_foreach(rule, meta) {
    switch (meta->type) {
      case META_TYPE_INTEGER:
        record.metas.emplace_back(meta->identifier, meta_value(std::int64_t{meta->integer}));
        break;
      case META_TYPE_STRING:
        record.metas.emplace_back(meta->identifier,
                                  meta_value(std::string(meta->string ? meta->string : "")));
        break;
      case META_TYPE_BOOLEAN:
        record.metas.emplace_back(meta->identifier, meta_value(meta->integer != 0));
        break;
      default:
        break;
    }
  }
  const YR_STRING* string = nullptr;
  yr_rule_strings_foreach(rule, string) {
    // yr_string_matches_foreach, reading each match through a copy: YARA
    // packs its match records without regard to their alignment.
    for (const YR_MATCH* next = scan->matches[string->idx].head; next != nullptr;) {
      YR_MATCH match;
      std::memcpy(&match, next, sizeof match);
      next = match.next;
      if (match.is_private) continue;
      string_match found;
      found.offset = static_cast<std::uint64_t>(match.base + match.offset);
      if (match.data_length > 0 && match.data)
        found.data.assign(match.data, match.data + match.data_length);
      record.matches.push_back(std::move(found));
    }
  }
  return record;
}

int rule_limit_step(scan_context& context) {
  if (context.rule_limit == 0) return CALLBACK_CONTINUE;
  ++context.rule_counter;
  return context.rule_counter >= context.rule_limit ? CALLBACK_ABORT : CALLBACK_CONTINUE;
}

// Rule files come from tasks: an include would read a host file into the
// compiler (and its text into the error messages), so none is opened. YARA
// reports the refusal as a compile error of the including file.
const char* refuse_include(const char*, const char*, const char*, void*) {
  return nullptr;
}

}  // namespace

void rules_deleter::operator()(YR_RULES* rules) const {
  if (!rules) return;
  const int status = yr_rules_destroy(rules);
  log_line(500, "YARA: rules destroyed, status = " + std::to_string(status));
}

void compiler_deleter::operator()(YR_COMPILER* compiler) const {
  if (!compiler) return;
  yr_compiler_destroy(compiler);
  log_line(500, "YARA: compiler destroyed.");
}

scan_context::scan_context(std::uint32_t rule_limit, int scan_flags, std::uint32_t timeout,
                           const std::string& tag_hints, const std::string& id_hints)
    : rule_limit(rule_limit),
      scan_flags(scan_flags),
      timeout(timeout),
      tag_expression(compile_hint(tag_hints)),
      identifier_expression(compile_hint(id_hints)) {}

void compiler_message(int error_level, const char* file_name, int line_number, const YR_RULE*,
                      const char* message, void*) {
  const bool warning = error_level == YARA_ERROR_LEVEL_WARNING;
  const int level = warning ? 300 : 200;
  if (!log_enabled(level)) return;
  logger().stream(level) << (file_name ? file_name : "empty") << "(" << line_number
                         << "): " << (warning ? "warning: " : "error: ")
                         << (message ? message : "");
}

int scan_callback(YR_SCAN_CONTEXT* scan, int message, void* message_data, void* user_data) {
  auto* context = static_cast<scan_context*>(user_data);
  switch (message) {
    case CALLBACK_MSG_IMPORT_MODULE: {
      auto* import = static_cast<YR_MODULE_IMPORT*>(message_data);
      if (!import) return CALLBACK_ERROR;
      import->module_data = nullptr;
      import->module_data_size = 0;
      if (context && import->module_name) {
        const auto found = context->module_data.find(import->module_name);
        if (found != context->module_data.end()) {
          import->module_data = const_cast<char*>(found->second.data());
          import->module_data_size = found->second.size();
        }
      }
      return CALLBACK_CONTINUE;
    }
    case CALLBACK_MSG_MODULE_IMPORTED:
      return CALLBACK_CONTINUE;
    case CALLBACK_MSG_SCAN_FINISHED:
      return CALLBACK_ABORT;
    case CALLBACK_MSG_RULE_NOT_MATCHING:
      if (!context) return CALLBACK_ERROR;
      return rule_limit_step(*context);
    case CALLBACK_MSG_RULE_MATCHING: {
      const auto* rule = static_cast<const YR_RULE*>(message_data);
      if (!rule || !context) return CALLBACK_ERROR;
      if (!passes_hints(*context, rule)) return CALLBACK_CONTINUE;
      context->results.push_back(make_match(scan, rule));
      return rule_limit_step(*context);
    }
    default:
      return CALLBACK_ERROR;
  }
}

classifier::classifier() = default;
classifier::~classifier() = default;

compiler_ptr classifier::create_compiler() {
  log_line(500, "YARA: classifier: creating compiler...");
  YR_COMPILER* compiler = nullptr;
  const int status = yr_compiler_create(&compiler);
  if (status != kYaraSuccess)
    throw exception(status, kSource, __LINE__,
                    "cannot create YARA compiler, status = " + std::to_string(status));
  compiler_ptr owned(compiler);
  yr_compiler_set_callback(compiler, compiler_message, this);
  yr_compiler_set_include_callback(compiler, refuse_include, nullptr, this);
  return owned;
}

int classifier::add_rules(YR_COMPILER* compiler, HANDLE file, const std::string& file_name,
                          const std::optional<std::string>& name_space) {
  log_line(500, "YARA: classifier: compiling the [" + file_name + "] rules...");
  // YARA aborts the process on a compiler that failed before or whose rules
  // were taken; such a compiler takes no more files.
  if (compiler->errors != 0)
    throw exception(kRulesWithErrors, kSource, __LINE__,
                    "cannot compile rules into a compiler that failed before, filename = " +
                        file_name + ", errors encountered = " + std::to_string(compiler->errors));
  if (compiler->rules != nullptr)
    throw exception(
        kRulesWithErrors, kSource, __LINE__,
        "cannot compile rules into a compiler whose rules were taken, filename = " + file_name);
  // A handle that is no open file reads nothing; YARA reports that as an error.
  const auto open = platform::fs::FileFromHandle(file);
  const int descriptor = open ? open->descriptor() : -1;
  const int errors = yr_compiler_add_fd(
      compiler, descriptor, name_space ? name_space->c_str() : nullptr, file_name.c_str());
  if (errors != 0)
    throw exception(kRulesWithErrors, kSource, __LINE__,
                    "cannot compile rules from a file descriptor, filename = " + file_name +
                        ", errors encountered = " + std::to_string(errors));
  return 0;
}

std::size_t classifier::take_rules(YR_COMPILER* compiler) {
  log_line(500, "YARA: classifier: retrieving compiled rules...");
  // YARA aborts the process on a compiler with errors, and a second taking
  // hands out the rule set the first one gave (it would be destroyed twice).
  if (compiler->errors != 0)
    throw exception(kMisuse, kSource, __LINE__,
                    "cannot get the compiled rules from a compiler with errors, errors "
                    "encountered = " +
                        std::to_string(compiler->errors));
  if (compiler->rules != nullptr)
    throw exception(kMisuse, kSource, __LINE__,
                    "the compiled rules were already taken from the compiler");
  YR_RULES* taken = nullptr;
  const int status = yr_compiler_get_rules(compiler, &taken);
  if (status != kYaraSuccess)
    throw exception(
        status, kSource, __LINE__,
        "cannot get the compiled rules from the compiler, status = " + std::to_string(status));
  rules_ptr rules(taken);
  std::size_t count = 0;
  const YR_RULE* rule = nullptr;
  yr_rules_foreach(rules.get(), rule) {
    ++count;
  }

  log_line(500, "YARA: classifier: accessing the rules...");
  std::lock_guard lock(mutex_);
  log_line(500, "YARA: classifier: access granted, reset rules...");
  rules_.swap(rules);
  rules.reset();
  log_line(500, "YARA: classifier: complete, rules count = " + std::to_string(count));
  return count;
}

std::vector<std::string> classifier::rule_identifiers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> identifiers;
  if (!rules_) return identifiers;
  const YR_RULE* rule = nullptr;
  yr_rules_foreach(rules_.get(), rule) identifiers.emplace_back(rule->identifier);
  return identifiers;
}

bool classifier::scan_file(const std::string& path, scan_context& context) {
  std::lock_guard lock(mutex_);
  if (!rules_) throw exception(kNoRules, kSource, __LINE__, "yara rules were not compiled");
  context.rule_counter = 0;
  context.results.clear();

  // Only a regular file is scanned: YARA would map whatever the path names,
  // and a FIFO blocks the scan for ever while a device streams without end.
  // The open itself never waits for a peer.
  namespace fs = platform::fs;
  // A path that is no UTF-8 names no file (it would not open the name it
  // gives once its bytes were replaced).
  const auto wide_path = platform::TryUtf8ToWide(path);
  if (!wide_path) return false;
  HANDLE handle =
      fs::CreateFileW(*wide_path, fs::GENERIC_READ, fs::FILE_SHARE_READ | fs::FILE_SHARE_WRITE,
                      nullptr, fs::OPEN_EXISTING, fs::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
  struct closer {
    HANDLE handle;
    ~closer() { platform::CloseHandle(handle); }
  } close_at_end{handle};
  const auto file = fs::FileFromHandle(handle);
  // A named stream's bytes are not the descriptor's.
  if (!file || file->is_directory() || file->is_stream() ||
      fs::GetFileType(handle) != fs::FILE_TYPE_DISK)
    return false;

  const int timeout = context.timeout > static_cast<std::uint32_t>(INT_MAX)
                          ? INT_MAX
                          : static_cast<int>(context.timeout);
  const int status = yr_rules_scan_fd(rules_.get(), file->descriptor(), context.scan_flags,
                                      scan_callback, &context, timeout);
  return status == kYaraSuccess;
}

}  // namespace system_audit::yara
