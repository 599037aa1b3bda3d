// The PE information of a file on disk, filled by the file term's reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/ioc/terms/file_pe_items.h"

namespace system_audit::ioc::terms {

// Built in two steps: the constructor takes the header values and the signature, then the add and
// set calls supply the rest before the term is queried. Nothing here locks, so filling must not
// overlap with reads from another thread.
class file_pe_info : public term {
 public:
  file_pe_info(std::uint64_t image_base, std::uint32_t time_stamp, std::uint32_t subsystem,
               std::uint32_t characteristics, std::shared_ptr<digital_signature> signature)
      : image_base_(image_base),
        time_stamp_(time_stamp),
        subsystem_(subsystem),
        characteristics_(characteristics),
        signature_(std::move(signature)) {}

  // The add calls append without checking for null or duplicates, and subterms returns the items
  // in the order they were added.
  void add_section(std::shared_ptr<file_pe_section> s) { sections_.push_back(std::move(s)); }
  void add_resource(std::shared_ptr<file_pe_resource> r) { resources_.push_back(std::move(r)); }
  void add_version(std::shared_ptr<file_pe_version> v) { versions_.push_back(std::move(v)); }
  void add_import(std::shared_ptr<file_pe_import> i) { imports_.push_back(std::move(i)); }
  // Unlike the add calls, a second call replaces the earlier export term.
  void set_exports(std::shared_ptr<file_pe_export> e) { exports_ = std::move(e); }
  void add_anomaly(std::wstring text) { anomalies_.push_back(std::move(text)); }
  void set_actual_number_of_sections(std::uint32_t n) { actual_number_of_sections_ = n; }
  void set_extraneous_bytes(std::uint64_t n) { extraneous_bytes_ = n; }

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;
  std::vector<std::wstring> subterm_paths() const override;
  std::vector<std::shared_ptr<term>> subterms(const std::wstring& path) const override;

 private:
  std::uint64_t image_base_;
  // Kept as the raw header number; it is converted only when the attribute is read.
  std::uint32_t time_stamp_;
  std::uint32_t subsystem_;
  std::uint32_t characteristics_;
  // May be null, in which case the DigitalSignature subterm list is empty.
  std::shared_ptr<digital_signature> signature_;
  std::uint64_t extraneous_bytes_ = 0;
  // Independent of sections_.size(): adding a section does not change it, and it stays 0 until
  // set.
  std::uint32_t actual_number_of_sections_ = 0;
  std::vector<std::shared_ptr<file_pe_resource>> resources_;
  std::vector<std::shared_ptr<file_pe_version>> versions_;
  std::vector<std::shared_ptr<file_pe_section>> sections_;
  std::vector<std::shared_ptr<file_pe_import>> imports_;
  std::shared_ptr<file_pe_export> exports_;
  // Reported together as one text list value, not as subterms.
  std::vector<std::wstring> anomalies_;
};

}  // namespace system_audit::ioc::terms
