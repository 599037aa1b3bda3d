// The loader of indicator documents: OpenIOC 1.0 ("ioc"), OpenIOC 1.1
// ("OpenIOC") and hunt documents ("Hunt"), each validated against its schema
// and compiled into a hunt.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tool/system_audit/ioc/expression.h"
#include "tool/system_audit/ioc/hunt.h"
#include "tool/system_audit/ioc/msxml.h"

namespace system_audit::ioc {

class loader {
 public:
  // The compiled indicator of one document, or an exception.
  virtual std::shared_ptr<search> load_file(const std::wstring& path) = 0;
  // The indicators of the folder's "ioc" and "xml" files (one level); a file
  // that fails is logged and skipped. `cancel` set by another thread throws
  // std::logic_error "ioc loading procedure has been canceled".
  virtual std::vector<std::shared_ptr<search>> load_folder(const std::wstring& folder,
                                                           const std::atomic<bool>& cancel) = 0;
  virtual ~loader() = default;
};

class openioc_loader : public loader {
 public:
  // Builds the schema cache from the list (in order); a schema that cannot be
  // added fails the construction.
  explicit openioc_loader(const std::vector<msxml::schema_location>& schemas);

  std::shared_ptr<search> load_file(const std::wstring& path) override;
  std::vector<std::shared_ptr<search>> load_folder(const std::wstring& folder,
                                                   const std::atomic<bool>& cancel) override;

  // The predicates the documents loaded so far share.
  const predicate_store& predicates() const { return predicates_; }

 private:
  msxml::schema_cache cache_;
  predicate_store predicates_;
};

// The namespaces the loader binds for each document kind (the schemas'
// target namespaces).
inline constexpr wchar_t kOpenIoc10Namespace[] = L"http://schemas.mandiant.com/2010/ioc";
inline constexpr wchar_t kOpenIoc10ExtensionNamespace[] = L"http://schemas.mandiant.com/2010/ioc/TR/";
inline constexpr wchar_t kOpenIoc11Namespace[] = L"http://openioc.org/schemas/OpenIOC_1.1";
inline constexpr wchar_t kHuntNamespace[] = L"urn:velta:schemas:hunt:1.0";

// Kind 1: the OpenIOC loader. Kind 2 throws std::runtime_error "hunt load not
// implemented", any other "unknow type of ioc loader".
std::shared_ptr<loader> create_loader(int kind, const std::vector<msxml::schema_location>& schemas);

// The indicator nesting a document may have.
inline constexpr int kMaxIndicatorNesting = 64;
// The largest script file a hunt document may name.
inline constexpr std::size_t kMaxScriptFile = 1u << 20;

}  // namespace system_audit::ioc
