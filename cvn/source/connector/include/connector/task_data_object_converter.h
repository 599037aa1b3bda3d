// The converter of one part of a persistent task (its settings, schedule or
// run-as account) between the network agent's task containers and the main
// service. The "unsupported" outputs of PutToProduct start as copies of the
// agent's containers; each converter deletes from them what it took, so what
// is left on return is what the product did not take.
#pragma once

#include "platform/mgmtsdk/qvpar.h"

namespace VELTA::CVN::Facade {

class TaskDataObjectConverter {
 public:
  virtual ~TaskDataObjectConverter() = default;
  // Adds to the caller's containers; a null container is made on the spot.
  virtual void GetFromProduct(QVPAR::Params** task_params, QVPAR::Params** task_info) = 0;
  virtual void PutToProduct(QVPAR::Params* task_params, QVPAR::Params* task_info,
                            QVPAR::Params** unsupported_params,
                            QVPAR::Params** unsupported_info) = 0;
};

}  // namespace VELTA::CVN::Facade
