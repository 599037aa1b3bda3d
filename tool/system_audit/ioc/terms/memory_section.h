// One allocation of a process's address space: its first region, the regions
// merged into it, the file mapped there with its hashes, and the PE images in it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/ioc/terms/pe_info.h"

namespace system_audit::ioc::terms {

struct memory_region {
  std::uint64_t base_address = 0;
  std::uint64_t allocation_base = 0;
  std::uint32_t allocation_protection = 0;
  std::uint64_t size = 0;
  std::uint32_t state = 0;
  std::uint32_t protection = 0;
  std::uint32_t type = 0;
};

// The names of the set protection bits, "READONLY" first.
std::wstring protection_text(std::uint32_t protection);

class memory_section : public term {
 public:
  // A non-empty `name` is hashed here (MD5 and SHA-256 of the file, with the
  // WOW64 redirection off); a failing hash raises and no section is made.
  memory_section(const memory_region& first, std::wstring name);

  std::uint64_t allocation_base() const { return first_.allocation_base; }
  // Merges a later region of the same allocation.
  void add_region(std::uint64_t base_address, std::uint64_t size, std::uint32_t state,
                  std::uint32_t protection, std::uint32_t type);
  void add_pe_info(std::shared_ptr<pe_info> info) { pe_infos_.push_back(std::move(info)); }
  const std::vector<std::shared_ptr<pe_info>>& pe_infos() const { return pe_infos_; }

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;
  std::vector<std::wstring> subterm_paths() const override;
  std::vector<std::shared_ptr<term>> subterms(const std::wstring& path) const override;

 private:
  memory_region first_;
  std::wstring name_;
  std::uint64_t region_size_;
  std::uint32_t protection_;
  std::wstring md5_;
  std::wstring sha256_;
  std::vector<memory_region> regions_;
  std::vector<std::shared_ptr<pe_info>> pe_infos_;
};

}  // namespace system_audit::ioc::terms
