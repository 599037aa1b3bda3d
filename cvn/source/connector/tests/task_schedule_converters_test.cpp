/*
 * Tests the two converters that carry a task's schedule and its run-as account between the
 * product's blobs and the agent's containers. FakeTasks holds the stored blobs and counts writes,
 * and ProductKeys supplies the key operations and can be told to fail. A schedule travels in both
 * directions, while an account is only written, with its password changed from the agent's local
 * protection to the product key on the way. Failures in this area are logged and not raised, so
 * the tests look at log lines, write counts and stored bytes.
 */
#include "connector/task_schedule_converters.h"

#include <gtest/gtest.h>

#include "connector/params_tool.h"
#include "connector/section_bridges.h"
#include "connector/task_record_conversion.h"
#include "cvn/source/connector/tests/connector_testing.h"
#include "cvn/source/connector/tests/task_sync_testing.h"
#include "platform/base/testing/host_root_test.h"

namespace VELTA::CVN::Facade {
namespace {

using Settings::TaskRunAsInfo;
using Settings::TaskSchedule;
using Bytes = std::vector<std::uint8_t>;

constexpr wchar_t kId[] = L"0f1e2d3c-0000-4000-8000-00000000000a";

ParamsPtr NewTaskParams() {
  ParamsPtr params;
  QVPAR_CreateParams(params.out());
  return params;
}

void PutTaskString(QVPAR::Params* params, const wchar_t* name, const std::wstring& text) {
  params->SetValue(name, MakeParamValue(text).get());
}

// An empty vector gives a value that is present with size zero, which the account tests need to
// tell an empty password from a missing one.
void PutTaskBinary(QVPAR::Params* params, const wchar_t* name, const Bytes& bytes) {
  QVSTD::AutoPtr<QVPAR::BinaryValue> value;
  QVPAR::CreateValue(bytes.data(), bytes.size(), value.out());
  params->SetValue(name, value.get());
}

class TaskConvertersTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    tasks_ = std::make_shared<testing::FakeTasks>();
    keys_ = std::make_shared<testing::ProductKeys>();
    // The task starts with empty schedule and run-as blobs; each test plants what it needs through
    // Stored().
    tasks_->tasks[kId] = testing::StoredTask{0x1001, 2, L"task", {}, {}, {}, {}};
  }

  testing::StoredTask& Stored() { return tasks_->tasks[kId]; }

  // Made anew for each call, so no state can pass from a get to a put except through the fake
  // service.
  TaskScheduleObjectConverter Schedule() {
    return TaskScheduleObjectConverter(ConnectorLogger(), tasks_, kId);
  }
  TaskRunasInfoObjectConverter RunAs() {
    return TaskRunasInfoObjectConverter(ConnectorLogger(), keys_, tasks_, kId);
  }
  SecureData Secure() { return SecureData(TracerProvider(), keys_); }

  // The agent's protected form of a password.
  Bytes Protected(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    // ProtectLocally works in place, so bytes holds the protected form afterwards. EXPECT is used
    // because the ASSERT macros return void and cannot stand in a function with a result.
    EXPECT_TRUE(Secure().ProtectLocally(bytes));
    return bytes;
  }

  // Runs the run-as put with a copy of the parameters as unsupported output.
  ParamsPtr PutRunAs(QVPAR::Params* params) {
    ParamsPtr unsupported;
    // The put removes the entries it has handled from this copy, while params keeps them. out is
    // only a borrowed pointer; unsupported keeps the reference and returns it to the test.
    params->Clone(unsupported.out());
    QVPAR::Params* out = unsupported.get();
    RunAs().PutToProduct(params, nullptr, &out, nullptr);
    return unsupported;
  }

  TaskRunAsInfo StoredRunAs() { return ReadFromBlob<TaskRunAsInfo>(Stored().run_as); }

  testing::ScopedCapture capture_;
  std::shared_ptr<testing::FakeTasks> tasks_;
  std::shared_ptr<testing::ProductKeys> keys_;
};

TEST_F(TaskConvertersTest, ScheduleTravelsFromProductToAgentAndBack) {
  TaskSchedule schedule;
  schedule.Enable = true;
  schedule.Frequency = Settings::TaskScheduleFrequency::Weekly;
  schedule.UnitCount = 3;
  schedule.DaysOfWeek = 0x41;
  schedule.StartTime = 3600;
  schedule.RunMissedTasks = true;
  Stored().schedule = WriteToBlob(schedule);

  ParamsPtr params = NewTaskParams();
  // The get fills the container passed in, adding a "Schedule" child to it, so raw must point to
  // an existing container here.
  QVPAR::Params* raw = params.get();
  Schedule().GetFromProduct(&raw, nullptr);
  const ParamsPtr child = GetChildParams(params.get(), L"Schedule");
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->HasValue(L"Frequency"));
  EXPECT_TRUE(child->HasValue(L"DaysOfWeek"));

  // Empties the product side so that the values read back at the end can only come from the put.
  Stored().schedule.clear();
  ParamsPtr unsupported;
  params->Clone(unsupported.out());
  QVPAR::Params* out = unsupported.get();
  Schedule().PutToProduct(params.get(), nullptr, &out, nullptr);
  EXPECT_FALSE(unsupported->HasValue(L"Schedule"));
  const TaskSchedule back = ReadFromBlob<TaskSchedule>(Stored().schedule);
  EXPECT_TRUE(back.Enable);
  EXPECT_EQ(back.Frequency, Settings::TaskScheduleFrequency::Weekly);
  EXPECT_EQ(back.UnitCount, 3);
  EXPECT_EQ(back.DaysOfWeek, 0x41);
  EXPECT_EQ(back.StartTime, 3600u);
  EXPECT_TRUE(back.RunMissedTasks);
}

// A schedule that cannot be fetched does not fail the task: the agent gets a default one. The
// refused status and the unreachable service lead to the same container and differ only in the log
// line.
TEST_F(TaskConvertersTest, UnreadableProductScheduleGivesTheDefaultSchedule) {
  struct Case {
    const char* name;
    std::int16_t status;
    bool unreachable;
    const char* logged;
  };
  for (const Case& c :
       {Case{"status", 7, false, "200 Cant get BLOB of task from BL: Error code: 7"},
        Case{"throws", 0, true, "200 Unexpected error occured: "}}) {
    SCOPED_TRACE(c.name);
    Stored().schedule = {1, 2, 3};
    tasks_->read_status = c.status;
    tasks_->unreachable = c.unreachable;
    ParamsPtr params = NewTaskParams();
    QVPAR::Params* raw = params.get();
    Schedule().GetFromProduct(&raw, nullptr);
    tasks_->unreachable = false;
    const ParamsPtr child = GetChildParams(params.get(), L"Schedule");
    ASSERT_TRUE(child);
    TaskSchedule read;
    // Set to the opposite of the expected value first, so the later false proves that the
    // container really holds an Enable entry and that it was read.
    read.Enable = true;
    const auto container = cctool::Serialization::Params::WrapConstParams(child.get());
    Settings::Deserialize(read, *container);
    EXPECT_FALSE(read.Enable);
    EXPECT_EQ(read.DurationLimit, TaskSchedule().DurationLimit);
    EXPECT_EQ(capture_.sink().count(c.logged), 1u);
  }
}

// A container without a "Schedule" child means no change, not a reset. Null output pointers are
// accepted on this path.
TEST_F(TaskConvertersTest, MissingScheduleChildLeavesTheProductScheduleAlone) {
  Stored().schedule = WriteToBlob(TaskSchedule{});
  const Blob before = Stored().schedule;
  ParamsPtr params = NewTaskParams();
  Schedule().PutToProduct(params.get(), nullptr, nullptr, nullptr);
  // The write count is checked besides the bytes, because writing the same blob again would leave
  // the bytes equal.
  EXPECT_EQ(tasks_->schedule_writes, 0);
  EXPECT_EQ(Stored().schedule, before);
  EXPECT_EQ(capture_.sink().count(std::string("200 Cant get section Schedule from Params") +
                                  "0f1e2d3c-0000-4000-8000-00000000000a"),
            1u);
}

TEST_F(TaskConvertersTest, RefusedScheduleWriteIsLoggedNotRaised) {
  ParamsPtr params = NewTaskParams();
  QVPAR::Params* raw = params.get();
  // The get is there to supply a "Schedule" child; without one the put would stop before the write
  // and status 9 would never come up.
  Schedule().GetFromProduct(&raw, nullptr);
  tasks_->write_status = 9;
  // This differs from task settings, where a refused write raises 1186. A refused schedule leaves
  // just a log line.
  EXPECT_NO_THROW(Schedule().PutToProduct(params.get(), nullptr, nullptr, nullptr));
  EXPECT_EQ(capture_.sink().count("200 Cant set BLOB of task to BL:  Error code: 9"), 1u);
}

TEST_F(TaskConvertersTest, AccountWithPasswordIsStoredUnderTheProductKey) {
  ParamsPtr params = NewTaskParams();
  PutTaskString(params.get(), kTaskAccountUserName, L"DOMAIN\\runner");
  // The password comes in the agent's protected form. The put has to open it and encrypt it again,
  // since the product could not read the local form.
  PutTaskBinary(params.get(), kTaskAccountPasswordName, Protected("p4ss"));
  PutTaskString(params.get(), L"Other", L"kept");
  const ParamsPtr unsupported = PutRunAs(params.get());

  EXPECT_FALSE(unsupported->HasValue(kTaskAccountUserName));
  EXPECT_FALSE(unsupported->HasValue(kTaskAccountPasswordName));
  EXPECT_TRUE(unsupported->HasValue(L"Other"));
  const TaskRunAsInfo stored = StoredRunAs();
  EXPECT_TRUE(stored.Enable);
  EXPECT_EQ(stored.ImpersonationLogin, L"DOMAIN\\runner");
  Bytes password = stored.ImpersonationPassword;
  EXPECT_NE(password, (Bytes{'p', '4', 's', 's'}));
  // Decrypts in place, which is why a copy of the stored password is used. The check before it
  // shows that the stored form is not the plain text, this one that the product key opens it.
  ASSERT_TRUE(Secure().DecryptByProductKey(password));
  EXPECT_EQ(password, (Bytes{'p', '4', 's', 's'}));
  // Every captured line is searched, whatever its level, so a debug message with the password
  // fails the test as well.
  for (const std::string& line : capture_.sink().lines()) {
    EXPECT_EQ(line.find("p4ss"), std::string::npos) << line;
  }
}

// The account stays on only when the user name has text and a password entry is present, even an
// empty one. With a previous login "old" and password 9, 9, 9, an empty user just switches the
// account off and keeps both. No user entry clears login and password, and a user without a
// password entry stores the new login but leaves it off.
TEST_F(TaskConvertersTest, AccountValuesDecideWhetherTheAccountStaysOn) {
  TaskRunAsInfo previous;
  previous.Enable = true;
  previous.ImpersonationLogin = L"old";
  previous.ImpersonationPassword = {9, 9, 9};
  struct Case {
    const char* name;
    bool user;
    std::wstring user_text;
    bool password;
    bool enable;
    std::wstring login;
    bool keeps_old_password;
    // Null means that no log line is checked for the case.
    const char* logged;
  };
  const Case cases[] = {
      {"no user", false, L"", true, false, L"", false,
       "300 User Account is empty and will be disabled: Container params does not contain"},
      {"empty user", true, L"", true, false, L"old", true, "400 RunAs is reseted"},
      {"user without password", true, L"someone", false, false, L"someone", false,
       "300 User Account is empty and will be disabled: "},
      {"user and empty password", true, L"someone", true, true, L"someone", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stored().run_as = WriteToBlob(previous);
    ParamsPtr params = NewTaskParams();
    if (c.user) PutTaskString(params.get(), kTaskAccountUserName, c.user_text);
    if (c.password) PutTaskBinary(params.get(), kTaskAccountPasswordName, {});
    // The capture spans all cases and the texts overlap: the third case's text is the start of the
    // first case's line. Before the third case its count is already 1, so the test asks for one
    // more than before, here 2, and not for a fixed number.
    const std::size_t logged_before = c.logged ? capture_.sink().count(c.logged) : 0;
    const ParamsPtr unsupported = PutRunAs(params.get());
    // The account entries count as handled in each case, even when the account ends up disabled.
    EXPECT_FALSE(unsupported->HasValue(kTaskAccountUserName));
    EXPECT_FALSE(unsupported->HasValue(kTaskAccountPasswordName));
    const TaskRunAsInfo stored = StoredRunAs();
    EXPECT_EQ(stored.Enable, c.enable);
    EXPECT_EQ(stored.ImpersonationLogin, c.login);
    if (c.keeps_old_password) {
      EXPECT_EQ(stored.ImpersonationPassword, previous.ImpersonationPassword);
    } else {
      EXPECT_TRUE(stored.ImpersonationPassword.empty());
    }
    if (c.logged) {
      EXPECT_EQ(capture_.sink().count(c.logged), logged_before + 1);
    }
  }
}

// When the password cannot be carried over, the whole account write is dropped, the new login
// included. Storing "someone" with the earlier password would pair a user with the wrong secret.
TEST_F(TaskConvertersTest, PasswordThatCannotBeOpenedOrEncryptedChangesNothing) {
  TaskRunAsInfo previous;
  previous.ImpersonationLogin = L"old";
  struct Case {
    const char* name;
    bool foreign;
    std::int16_t key_error;
  };
  for (const Case& c :
       {Case{"not the agent's protection", true, 0}, Case{"no product key", false, 4}}) {
    SCOPED_TRACE(c.name);
    Stored().run_as = WriteToBlob(previous);
    const Blob before = Stored().run_as;
    ParamsPtr params = NewTaskParams();
    PutTaskString(params.get(), kTaskAccountUserName, L"someone");
    PutTaskBinary(params.get(), kTaskAccountPasswordName,
                  c.foreign ? Bytes{1, 2, 3, 4, 5} : Protected("secret"));
    // Set after the container is built and cleared straight after the put, so the error touches
    // nothing but the conversion under test.
    keys_->error = c.key_error;
    const int writes = tasks_->run_as_writes;
    PutRunAs(params.get());
    keys_->error = 0;
    // Compared with the count taken in the same pass, because the fake service counts writes over
    // both cases.
    EXPECT_EQ(tasks_->run_as_writes, writes);
    EXPECT_EQ(Stored().run_as, before);
  }
}

// Reading an account back is refused quietly: the container stays without a user name and a single
// log line says so, so the agent never receives the account.
TEST_F(TaskConvertersTest, RunAsIsNotReportedToTheAgent) {
  ParamsPtr params = NewTaskParams();
  QVPAR::Params* raw = params.get();
  RunAs().GetFromProduct(&raw, nullptr);
  EXPECT_FALSE(params->HasValue(kTaskAccountUserName));
  EXPECT_EQ(capture_.sink().count("500 Unable to synchronize User Account: not implemented"), 1u);
}

}  // namespace
}  // namespace VELTA::CVN::Facade
