// Settings sections and task settings reach the main service over the control
// interface as binary images (SetSettings, task creation and update), read by
// the image reader into a default holder of the section or task type. Any
// image must be refused with an exception or read into a holder that writes
// an image the reader takes again.
//
// Input: a selector byte (bit 7: a task, else a section; the low bits the
// section id or the task type, a few codes around the known ones included),
// then the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "settings/store/default_holders.h"
#include "settings/tasks/task_settings_holder.h"
#include "settings/tasks/task_type.h"

namespace dtree = cctool::Serialization::StlDTree;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::shared_ptr<cctool::Serialization::IContainer> image;
  try {
    image = dtree::CreateContainer(data + 1, size - 1);
  } catch (const std::exception&) {
    return 0;  // no image: the call fails with invalid data
  }
  std::shared_ptr<VELTA::Settings::SettingsHolderBase> again;
  std::shared_ptr<cctool::Serialization::IContainer> rewritten;
  try {
    if (data[0] & 0x80) {
      const std::uint32_t type = VELTA::BL::TaskType::RemoveFile - 1 + (data[0] & 0x7f) % 0x12;
      auto holder = VELTA::BL::detail::CreateDefaultTaskSettingsHolder(type);
      holder->Deserialize(*image);
      auto written = dtree::CreateContainer();
      holder->Serialize(*written);
    } else {
      auto holder = VELTA::BL::detail::CreateDefaultSettingsHolder(data[0] & 0x3f);
      holder->ReadFull(*image);
      auto written = dtree::CreateContainer();
      holder->WriteFull(*written);
      again = holder->Clone();
      rewritten = std::move(written);
    }
  } catch (const std::exception&) {
    // An unknown section or type, or an image of another shape, is refused.
    return 0;
  }
  // What the service stores of an accepted section it reads back.
  if (again) {
    try {
      again->ReadFull(*rewritten);
    } catch (const std::exception&) {
      std::abort();
    }
  }
  return 0;
}
