#include "tool/esent/instance.h"

#include "tool/system/winapi.h"

namespace JetBlue {

InstancePtr Instance::Create(std::string* name) {
  const std::string text = "{" + winapi::new_uuid_string_a() + "}";
  JET_INSTANCE instance = JET_instanceNil;
  Check(JetCreateInstanceA(&instance, text.c_str()), kTypesSource, 125, "JetCreateInstace failed");
  InstancePtr holder;
  try {
    holder = std::make_shared<InstanceHandle>(instance);
  } catch (...) {
    JetTerm(instance);
    throw;
  }
  if (name) *name = text;
  return holder;
}

void Instance::Init(const InstancePtr& instance) {
  JET_INSTANCE id = instance ? instance->get() : JET_instanceNil;
  Check(JetInit(&id), kInstanceSource, 21, "JetInit failed");
}

}  // namespace JetBlue
