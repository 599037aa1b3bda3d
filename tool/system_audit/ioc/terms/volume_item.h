// A volume of the volume enumerator as an indicator item.
#pragma once

#include <string>

#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/volume_enumerator.h"

namespace system_audit::ioc::terms {

class volume_item : public term {
 public:
  explicit volume_item(volume_info volume) : volume_(std::move(volume)) {}

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;

 private:
  volume_info volume_;
};

}  // namespace system_audit::ioc::terms
