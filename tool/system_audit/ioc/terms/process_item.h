// "ProcessItem": one running process from the process cache, with its image,
// command line, user and parents and, when the scan asks, its memory sections
// with the PE images mapped there.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tool/system_audit/ioc/process_memory.h"
#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/ioc/terms/memory_section.h"

namespace system_audit {
class runtime_process_info;
}

namespace system_audit::ioc::terms {

class process_item : public term {
 public:
  // PE information forces sections on; imports or exports force both.
  // Without `memory` the process has no memory sections.
  process_item(std::shared_ptr<const system_audit::runtime_process_info> process, bool sections,
               bool pe_info, bool imports, bool exports,
               std::shared_ptr<process_memory> memory = nullptr);

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;
  std::vector<std::wstring> subterm_paths() const override;
  // The memory sections, walked once (the process suspended meanwhile).
  std::vector<std::shared_ptr<term>> subterms(const std::wstring& path) const override;

  bool sections_switch() const { return sections_; }
  bool pe_info_switch() const { return pe_info_; }

 private:
  std::vector<std::shared_ptr<memory_section>> load_sections() const;
  void add_region(std::vector<std::shared_ptr<memory_section>>& list,
                  const memory_region_info& region) const;
  std::wstring mapped_name(std::uint64_t address) const;
  void add_image(memory_section& section, std::uint64_t base, const std::wstring& name) const;

  std::shared_ptr<const system_audit::runtime_process_info> process_;
  bool sections_;
  bool pe_info_;
  bool imports_;
  bool exports_;
  std::shared_ptr<process_memory> memory_;
  cached_user_name user_name_{"process_item"};
  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  mutable std::vector<std::shared_ptr<memory_section>> sections_list_;
};

}  // namespace system_audit::ioc::terms
