// Settings and result files of the process, scan, update and service task types.
#include <gtest/gtest.h>

#include "settings/tests/task_files_suite.h"

namespace VELTA::Settings::testing {

using ProcessesAndScansKinds =
    ::testing::Types<TaskKind<ExecuteCommandSettings, ExecuteCommandResult>,
                     TaskKind<TerminateProcessSettings, TerminateProcessResult>,
                     TaskKind<IocScannerSettings, IocScannerResult>,
                     TaskKind<YaraScannerSettings, YaraScannerResult>,
                     TaskKind<UpdateBasesSettings, UpdateBasesResult>,
                     TaskKind<AutoStartScanSettings, AutoStartScanResult>,
                     TaskKind<ServiceControlSettings, ServiceControlResult>>;
// Both tests of the shared suite run for each of the seven pairs, giving fourteen tests. The first
// argument becomes a prefix of the test names and must differ from that of other instantiations of
// TaskFiles in the same program.
INSTANTIATE_TYPED_TEST_SUITE_P(ProcessesAndScans, TaskFiles, ProcessesAndScansKinds);

}  // namespace VELTA::Settings::testing
