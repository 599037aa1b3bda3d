/*
 * Runs the Task Scheduler objects against files written into a store on the host. A test writes
 * task files, connects a service and follows the chain from folder to task collection, task,
 * definition and action, checking the HRESULT of each step. Walk flattens that chain into text
 * lines, so a whole store is compared in one expectation. Injected failures live outside the
 * service objects, so the fixture clears them on both sides of a test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/taskschd/task_service.h"
#include "platform/taskschd/testing.h"
#include "platform/taskschd/tests/task_fixtures.h"

namespace platform::taskschd {
namespace {

constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

// Builds the smallest task these tests need, as UTF-8 without a mark or namespace. The command is
// pasted in unescaped, so it must not contain & or <.
std::string TaskWithCommand(const std::string& command, bool hidden = false) {
  return "<Task><Settings><Hidden>" + std::string(hidden ? "true" : "false") +
         "</Hidden></Settings><Actions><Exec><Command>" + command +
         "</Command></Exec></Actions></Task>";
}

// Folder and task collections take a variant: a number is a position counted from 1, a string is a
// name. Action collections take a plain LONG instead.
xml::Variant Index(LONG i) {
  return xml::Variant::Signed(xml::VT_I4, i);
}

// Walks the store the way the autorun scan does: every folder, tasks and
// actions from the last index down, one line per action.
void Walk(const std::shared_ptr<TaskFolder>& folder, std::vector<std::wstring>* lines) {
  std::shared_ptr<RegisteredTaskCollection> tasks;
  // A failed ASSERT returns from this call of Walk only. A calling Walk carries on with its next
  // folder, so the lines can be incomplete after a failure.
  ASSERT_EQ(folder->GetTasks(TASK_ENUM_HIDDEN, &tasks), S_OK);
  LONG count = 0;
  ASSERT_EQ(tasks->get_Count(&count), S_OK);
  // Positions run from 1 to count, so a count of 2 visits 2 and then 1, and an empty collection
  // skips the loop.
  for (LONG i = count; i >= 1; --i) {
    std::shared_ptr<RegisteredTask> task;
    ASSERT_EQ(tasks->get_Item(Index(i), &task), S_OK);
    std::wstring name, path;
    ASSERT_EQ(task->get_Name(&name), S_OK);
    ASSERT_EQ(task->get_Path(&path), S_OK);
    std::shared_ptr<TaskDefinition> definition;
    ASSERT_EQ(task->get_Definition(&definition), S_OK);
    std::shared_ptr<ActionCollection> actions;
    ASSERT_EQ(definition->get_Actions(&actions), S_OK);
    LONG action_count = 0;
    ASSERT_EQ(actions->get_Count(&action_count), S_OK);
    for (LONG a = action_count; a >= 1; --a) {
      std::shared_ptr<Action> action;
      ASSERT_EQ(actions->get_Item(a, &action), S_OK);
      TASK_ACTION_TYPE type;
      ASSERT_EQ(action->get_Type(&type), S_OK);
      // Stays empty for action types other than Exec and ComHandler, whose line then ends after
      // the type number.
      std::wstring value;
      if (type == TASK_ACTION_EXEC) {
        std::shared_ptr<ExecAction> exec;
        ASSERT_EQ(action->QueryInterface(&exec), S_OK);
        ASSERT_EQ(exec->get_Path(&value), S_OK);
        // An Exec action must also refuse the interface of the other kind, not just grant its own.
        std::shared_ptr<ComHandlerAction> wrong;
        EXPECT_EQ(action->QueryInterface(&wrong), E_NOINTERFACE);
      } else if (type == TASK_ACTION_COM_HANDLER) {
        std::shared_ptr<ComHandlerAction> handler;
        ASSERT_EQ(action->QueryInterface(&handler), S_OK);
        ASSERT_EQ(handler->get_ClassId(&value), S_OK);
      }
      // The type is printed as its number: an Exec action at \Quiet gives "\Quiet Quiet 0
      // C:\q.exe".
      lines->push_back(path + L" " + name + L" " + std::to_wstring(type) + L" " + value);
    }
  }
  std::shared_ptr<TaskFolderCollection> folders;
  ASSERT_EQ(folder->GetFolders(0, &folders), S_OK);
  ASSERT_EQ(folders->get_Count(&count), S_OK);
  for (LONG i = count; i >= 1; --i) {
    std::shared_ptr<TaskFolder> sub;
    ASSERT_EQ(folders->get_Item(Index(i), &sub), S_OK);
    // Subfolders come after the folder's own tasks, so a parent's lines precede those of its
    // children.
    Walk(sub, lines);
  }
}

// Gives each test an existing, initially empty-handed store folder and no failures left over from
// the test before.
class TaskServiceTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    // The base is set up first and torn down last, so the store folder is created between the two.
    HostRootTest::SetUp();
    testing::ClearFailures();
    std::filesystem::create_directories(fs::ToHostPath(kTaskStorePath));
  }
  void TearDown() override {
    testing::ClearFailures();
    HostRootTest::TearDown();
  }
  // Connects a new service on each call. It uses EXPECT because a fatal ASSERT can't be used in a
  // function that returns a value.
  std::shared_ptr<TaskFolder> Root() {
    std::shared_ptr<TaskService> service;
    EXPECT_EQ(CreateTaskService(&service), S_OK);
    const xml::Variant empty;
    EXPECT_EQ(service->Connect(empty, empty, empty, empty), S_OK);
    std::shared_ptr<TaskFolder> root;
    EXPECT_EQ(service->GetFolder(L"\\", &root), S_OK);
    return root;
  }
};

TEST_F(TaskServiceTest, TaskWithExecAndComHandlerReadsBackThroughTheObjects) {
  testing::WriteTaskFile(L"\\Velta\\Updater",
                         fixtures::StoreBytes(fixtures::Fixture("updater_task.xml")));
  testing::WriteTaskFile(L"\\Quiet", TaskWithCommand("C:\\q.exe", true));
  testing::WriteTaskFile(L"\\Velta\\Deep\\Nightly", TaskWithCommand("C:\\n.exe"));
  std::vector<std::wstring> lines;
  Walk(Root(), &lines);
  // Root tasks come first, then \Velta, then \Velta\Deep. Updater's handler (5) precedes its Exec
  // (0) because Walk takes actions from the last index down, the reverse of document order.
  EXPECT_EQ(lines, (std::vector<std::wstring>{
                       L"\\Quiet Quiet 0 C:\\q.exe",
                       L"\\Velta\\Updater Updater 5 {A6BA00FE-40E8-477C-B713-C64A14F19BF6}",
                       L"\\Velta\\Updater Updater 0 %SystemRoot%\\System32\\updater.exe",
                       L"\\Velta\\Deep\\Nightly Nightly 0 C:\\n.exe",
                   }));

  // Without TASK_ENUM_HIDDEN the hidden task stays out; items by name too.
  std::shared_ptr<RegisteredTaskCollection> tasks;
  ASSERT_EQ(Root()->GetTasks(0, &tasks), S_OK);
  // Starts at -1 so that the 0 expected below must have been written by get_Count.
  LONG count = -1;
  ASSERT_EQ(tasks->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  std::shared_ptr<TaskFolder> velta;
  // Lookup ignores case, but the path that comes back keeps the spelling used in the store.
  ASSERT_EQ(Root()->GetFolder(L"velta", &velta), S_OK);
  std::wstring path;
  ASSERT_EQ(velta->get_Path(&path), S_OK);
  EXPECT_EQ(path, L"\\Velta");
  ASSERT_EQ(velta->GetTasks(0, &tasks), S_OK);
  std::shared_ptr<RegisteredTask> task;
  EXPECT_EQ(tasks->get_Item(xml::Variant::String(L"UPDATER"), &task), S_OK);
  // \Velta holds one task directly, since Nightly sits in Deep. Only position 1 is valid, and 0
  // and 2 test both sides of it.
  EXPECT_EQ(tasks->get_Item(Index(0), &task), E_INVALIDARG);
  EXPECT_EQ(tasks->get_Item(Index(2), &task), E_INVALIDARG);
  ASSERT_EQ(Root()->GetTask(L"\\Velta\\Updater", &task), S_OK);
  std::shared_ptr<TaskDefinition> definition;
  ASSERT_EQ(task->get_Definition(&definition), S_OK);
  std::shared_ptr<ActionCollection> actions;
  ASSERT_EQ(definition->get_Actions(&actions), S_OK);
  std::shared_ptr<Action> action;
  // Position 1 is the first action in the document, the Exec that Walk listed last.
  ASSERT_EQ(actions->get_Item(1, &action), S_OK);
  std::shared_ptr<ExecAction> exec;
  ASSERT_EQ(action->QueryInterface(&exec), S_OK);
  std::wstring text;
  ASSERT_EQ(exec->get_Arguments(&text), S_OK);
  EXPECT_EQ(text, L"/check \"C:\\Program Files\\Velta\"");
  ASSERT_EQ(exec->get_WorkingDirectory(&text), S_OK);
  EXPECT_EQ(text, L"C:\\Windows\\Temp");
  EXPECT_EQ(actions->get_Item(3, &action), E_INVALIDARG);
}

// Mixes one good task with entries that enumeration must pass over without failing the whole
// listing.
TEST_F(TaskServiceTest, FilesThatAreNoTasksAreLeftOut) {
  testing::WriteTaskFile(L"\\Good", TaskWithCommand("C:\\good.exe"));
  testing::WriteTaskFile(L"\\Doctype", "<!DOCTYPE Task [<!ENTITY e 'x'>]><Task><Actions/></Task>");
  // The spaces alone fill the limit, so the 13 bytes of the two tags push the file over it.
  testing::WriteTaskFile(L"\\Huge", "<Task>" + std::string(kMaxTaskFileBytes, ' ') + "</Task>");
  const auto store = fs::ToHostPath(kTaskStorePath);
  // A pipe would block a plain read; a link could lead out of the store.
  ASSERT_EQ(::mkfifo((store / "Pipe").c_str(), 0600), 0);
  // The link target is a valid task. If it is missing from the listing, the reason is the link and
  // not the content.
  std::ofstream(host_root() / "outside") << TaskWithCommand("C:\\outside.exe");
  std::filesystem::create_symlink(host_root() / "outside", store / "Link");
  // The file "outside" lies directly in this folder, so following the link would list it too.
  std::filesystem::create_directory_symlink(host_root(), store / "LinkedFolder");

  std::vector<std::wstring> lines;
  Walk(Root(), &lines);
  EXPECT_EQ(lines, std::vector<std::wstring>{L"\\Good Good 0 C:\\good.exe"});
  std::shared_ptr<RegisteredTask> task;
  // Asking by name reports the reason that enumeration hides. The folder answers with
  // SCHED_E_MALFORMEDXML here, although ReadTaskXml itself gives XML_E_DTDPROHIBITED for the same
  // text. A link is reported as if nothing were there.
  EXPECT_EQ(Root()->GetTask(L"Doctype", &task), SCHED_E_MALFORMEDXML);
  EXPECT_EQ(Root()->GetTask(L"Link", &task), SCHED_E_PATH_NOT_FOUND);
}

TEST_F(TaskServiceTest, PathsAndConnectionAreChecked) {
  std::shared_ptr<TaskService> service;
  ASSERT_EQ(CreateTaskService(&service), S_OK);
  std::shared_ptr<TaskFolder> folder;
  // A created service can't hand out folders until Connect has succeeded.
  EXPECT_EQ(service->GetFolder(L"\\", &folder), SCHED_E_SERVICE_NOT_CONNECTED);
  const xml::Variant empty;
  // Another machine and an explicit user are both refused, each with its own code. The same object
  // can still connect afterwards.
  EXPECT_EQ(service->Connect(xml::Variant::String(L"far-away"), empty, empty, empty),
            HRESULT_FROM_WIN32(ERROR_BAD_NETPATH));
  EXPECT_EQ(service->Connect(empty, xml::Variant::String(L"bob"), empty, empty), E_ACCESSDENIED);
  ASSERT_EQ(service->Connect(xml::Variant::String(L""), empty, empty, empty), S_OK);
  std::filesystem::create_directories(fs::ToHostPath(L"C:\\Windows\\System32\\Tasks\\A"));
  // Separates malformed paths from missing ones: \B is well formed but absent, while "..", an
  // empty part as in \A\\B, and a forward slash are invalid. Other case and a trailing backslash
  // still find \A.
  const struct {
    const wchar_t* path;
    HRESULT expected;
  } cases[] = {
      {L"\\", S_OK},
      {L"\\A", S_OK},
      {L"\\a\\", S_OK},
      {L"\\B", SCHED_E_PATH_NOT_FOUND},
      {L"\\..", SCHED_E_INVALID_PATH},
      {L"\\A\\..\\..", SCHED_E_INVALID_PATH},
      {L"\\A\\\\B", SCHED_E_INVALID_PATH},
      {L"\\A/..", SCHED_E_INVALID_PATH},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service->GetFolder(c.path, &folder), c.expected) << WideToUtf8(c.path);
}

TEST_F(TaskServiceTest, TestControlFailsNamedMethods) {
  testing::WriteTaskFile(L"\\One", TaskWithCommand("C:\\one.exe"));
  // With a count of 1 the first creation fails and the second goes through.
  testing::FailMethod("CoCreateInstance", REGDB_E_CLASSNOTREG, 1);
  std::shared_ptr<TaskService> service;
  EXPECT_EQ(CreateTaskService(&service), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CreateTaskService(&service), S_OK);

  auto root = Root();
  // No count is given, so the failure repeats until cleared, which is why the call is made twice.
  testing::FailMethod("ITaskFolder::GetTasks", E_ACCESSDENIED);
  std::shared_ptr<RegisteredTaskCollection> tasks;
  EXPECT_EQ(root->GetTasks(TASK_ENUM_HIDDEN, &tasks), E_ACCESSDENIED);
  EXPECT_EQ(root->GetTasks(TASK_ENUM_HIDDEN, &tasks), E_ACCESSDENIED);
  testing::ClearFailures();
  ASSERT_EQ(root->GetTasks(TASK_ENUM_HIDDEN, &tasks), S_OK);
  // The collection already exists at this point: a failure is looked up when the method is called,
  // not when the object is made.
  testing::FailMethod("IRegisteredTaskCollection::get_Item", E_OUTOFMEMORY, 1);
  std::shared_ptr<RegisteredTask> task;
  EXPECT_EQ(tasks->get_Item(Index(1), &task), E_OUTOFMEMORY);
  EXPECT_EQ(tasks->get_Item(Index(1), &task), S_OK);
  // Unaccepted flags are an error and not ignored: 2 for tasks, and 1 for folders, where Walk
  // passes 0.
  EXPECT_EQ(root->GetTasks(2, &tasks), E_INVALIDARG);
  std::shared_ptr<TaskFolderCollection> folders;
  EXPECT_EQ(root->GetFolders(1, &folders), E_INVALIDARG);
}

}  // namespace
}  // namespace platform::taskschd
