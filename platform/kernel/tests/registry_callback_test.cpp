/*
 * Drives registry changes from a simulated process and checks what a registered callback hears
 * before and after each, what it can refuse, and how key objects and their control blocks live and
 * die. The fixture registers OnRegistry, which appends a record to CallbackState for each
 * notification it handles and makes a nested query of its own during a value set. Tests clear
 * those records, make a change and compare the list, whose order matters. Others open handles
 * directly and compare control block addresses or the count of held objects with a baseline, so
 * each handle and reference has to be given back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/test_control.h"
#include "platform/registry/registry.h"

namespace platform::kernel {
namespace {

// One shape serves several notifications. For a key creation, data holds the create options and
// the disposition, one byte each, and valueName is empty. The mode is filled in for
// pre-notifications only; in post records it is just the default.
struct Seen {
  int cls;
  std::u16string keyName;
  std::u16string valueName;
  std::vector<uint8_t> data;
  NTSTATUS status;
  KPROCESSOR_MODE mode = KernelMode;
};

// Has no lock, so a test may look at it only when no other thread can be making registry calls.
struct CallbackState {
  std::vector<Seen> seen;
  std::u16string blockValue;  // a set of this value name is refused
};

// Asks twice, first for the size and then for the name, and returns an empty string if either call
// does not go as expected. The text is copied out before the local buffer goes.
std::u16string KeyName(PVOID object) {
  ULONG needed = 0;
  if (ObQueryNameString(object, nullptr, 0, &needed) != STATUS_INFO_LENGTH_MISMATCH) return {};
  std::vector<uint8_t> buffer(needed);
  auto* info = reinterpret_cast<OBJECT_NAME_INFORMATION*>(buffer.data());
  if (ObQueryNameString(object, info, needed, &needed) != STATUS_SUCCESS) return {};
  return KsimToText(&info->Name);
}

// The control block (and name) of the key object a handle names.
PVOID ControlBlockOf(HANDLE key, std::u16string* name = nullptr) {
  PVOID object = nullptr;
  // Uses EXPECT because a function that returns a value cannot use ASSERT.
  EXPECT_EQ(ObReferenceObjectByHandle(key, 0, CmKeyObjectType, KernelMode, &object, nullptr),
            STATUS_SUCCESS);
  PVOID block = KsimGetKeyControlBlock(object);
  if (name) *name = KeyName(object);
  // The reference lasts only for the call. The block returned is an identity to compare, and it is
  // the caller's open handle that keeps it alive.
  ObDereferenceObject(object);
  return block;
}

// Kernel-handle attributes naming a key path.
struct KeyPath {
  explicit KeyPath(const char16_t* path) {
    RtlInitUnicodeString(&name, path);
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  }
  KeyPath(const KeyPath&) = delete;
  KeyPath& operator=(const KeyPath&) = delete;
  UNICODE_STRING name;
  OBJECT_ATTRIBUTES attributes;
};

// The record of a value set is added before the nested query, which enters this function again. A
// set that goes through therefore reads as pre-set, pre-query, post-set. Classes without a branch
// here are let through and leave no record.
NTSTATUS OnRegistry(PVOID context, PVOID argument1, PVOID argument2) {
  auto* state = static_cast<CallbackState*>(context);
  auto cls = static_cast<int>(reinterpret_cast<ULONG_PTR>(argument1));
  if (cls == RegNtPreSetValueKey) {
    auto* info = static_cast<REG_SET_VALUE_KEY_INFORMATION*>(argument2);
    const auto* bytes = static_cast<const uint8_t*>(info->Data);
    // Data is untyped and as long as DataSize says, so the bytes are copied here, while the
    // notification's pointers are still good.
    state->seen.push_back({cls, KeyName(info->Object), KsimToText(info->ValueName),
                           std::vector<uint8_t>(bytes, bytes + info->DataSize), 0,
                           ExGetPreviousMode()});
    // What the driver does for its records: read the previous value through
    // a kernel handle of its own, which callbacks see as a kernel-mode call.
    HANDLE own = nullptr;
    // Works from the object and not from its name, so it reaches the same key as the caller. If no
    // handle can be opened the query is skipped and the set is judged all the same.
    if (ObOpenObjectByPointer(info->Object, OBJ_KERNEL_HANDLE, nullptr, KEY_READ, CmKeyObjectType,
                              KernelMode, &own) == STATUS_SUCCESS) {
      ULONG needed = 0;
      // Asked with no buffer and the result dropped: what counts is the pre-query notification it
      // causes, with KernelMode as the previous mode.
      ZwQueryValueKey(own, info->ValueName, KeyValuePartialInformation, nullptr, 0, &needed);
      ZwClose(own);
    }
    // Judged after the query, so a refused set still leaves both a pre-set and a pre-query record.
    if (KsimToText(info->ValueName) == state->blockValue) return STATUS_ACCESS_DENIED;
  } else if (cls == RegNtPreQueryValueKey) {
    state->seen.push_back({cls, {}, {}, {}, 0, ExGetPreviousMode()});
  } else if (cls == RegNtPostSetValueKey) {
    auto* info = static_cast<REG_POST_OPERATION_INFORMATION*>(argument2);
    // The post notification carries a pointer to the matching pre-information, which is where the
    // value name comes from. The status is that of the finished operation.
    auto* pre = static_cast<REG_SET_VALUE_KEY_INFORMATION*>(info->PreInformation);
    state->seen.push_back(
        {cls, KeyName(info->Object), KsimToText(pre->ValueName), {}, info->Status});
  } else if (cls == RegNtPostCreateKeyEx) {
    auto* info = static_cast<REG_POST_OPERATION_INFORMATION*>(argument2);
    ULONG options = 0, disposition = 0;
    // Options and disposition come from a separate call made during the notification; if that
    // fails, no record is added.
    if (KsimQueryCreateKeyParameters(&options, &disposition) == STATUS_SUCCESS) {
      state->seen.push_back({cls,
                             KeyName(info->Object),
                             {},
                             {static_cast<uint8_t>(options), static_cast<uint8_t>(disposition)},
                             info->Status});
    }
  }
  return STATUS_SUCCESS;
}

class RegistryCallbackTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    kernel_ = std::make_unique<Kernel>();
    // Registered before the process starts, with state_ as the context that OnRegistry gets back
    // in each call.
    ASSERT_EQ(CmRegisterCallback(&OnRegistry, &state_, &cookie_), STATUS_SUCCESS);
    test::ProcessStart start;
    start.imagePath = u"\\Device\\HarddiskVolume1\\regedit.exe";
    process_ = test::StartProcess(start).processId;
  }
  void TearDown() override {
    // Unregistered first, so that nothing can still call OnRegistry with state_. The counts are
    // read after the process has exited and before the kernel goes.
    EXPECT_EQ(CmUnRegisterCallback(cookie_), STATUS_SUCCESS);
    test::ExitProcess(process_, 0);
    EXPECT_EQ(test::OpenHandles(), 0u);
    EXPECT_EQ(test::OutstandingReferences(), 0);
    kernel_.reset();
    HostRootTest::TearDown();
  }
  std::unique_ptr<Kernel> kernel_;
  CallbackState state_;
  LARGE_INTEGER cookie_{};
  ULONG process_ = 0;
};

constexpr char16_t kKey[] = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Test";

TEST_F(RegistryCallbackTest, SeesPreAndPostOfAValueSetAndItsCreate) {
  test::RegistryOutcome created = test::CreateKey(process_, kKey, REG_OPTION_VOLATILE);
  ASSERT_EQ(created.status, STATUS_SUCCESS);
  EXPECT_EQ(created.disposition, REG_CREATED_NEW_KEY);
  // The creation has left a record of its own, which would shift the indexes checked below.
  state_.seen.clear();
  test::RegistryOutcome set = test::SetValue(process_, kKey, u"Run", REG_BINARY, {1, 2, 3});
  EXPECT_EQ(set.status, STATUS_SUCCESS);
  EXPECT_FALSE(set.blocked);
  ASSERT_EQ(state_.seen.size(), 3u);
  EXPECT_EQ(state_.seen[0].cls, RegNtPreSetValueKey);
  EXPECT_EQ(state_.seen[0].keyName, kKey);
  EXPECT_EQ(state_.seen[0].valueName, u"Run");
  EXPECT_EQ(state_.seen[0].data, (std::vector<uint8_t>{1, 2, 3}));
  // The set comes from the simulated process and so counts as user mode; the query at index 1
  // comes from the driver's own handle and counts as kernel mode.
  EXPECT_EQ(state_.seen[0].mode, UserMode);
  EXPECT_EQ(state_.seen[1].cls, RegNtPreQueryValueKey);
  EXPECT_EQ(state_.seen[1].mode, KernelMode);
  EXPECT_EQ(state_.seen[2].cls, RegNtPostSetValueKey);
  EXPECT_EQ(state_.seen[2].status, STATUS_SUCCESS);
  // The change reached the registry other programs read.
  HKEY key = nullptr;
  ASSERT_EQ(platform::registry::RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test", 0,
                                             platform::registry::KEY_READ, &key),
            ERROR_SUCCESS);
  std::vector<BYTE> data;
  EXPECT_EQ(platform::registry::QueryBinaryValue(key, L"Run", &data), ERROR_SUCCESS);
  EXPECT_EQ(data, (std::vector<BYTE>{1, 2, 3}));
  platform::registry::RegCloseKey(key);
}

TEST_F(RegistryCallbackTest, CreateCarriesOptionsAndDisposition) {
  state_.seen.clear();
  ASSERT_EQ(test::CreateKey(process_, kKey, REG_OPTION_VOLATILE).status, STATUS_SUCCESS);
  // Creating a key that exists opens it, and this too is announced as a create, with the
  // disposition telling the two cases apart.
  ASSERT_EQ(test::CreateKey(process_, kKey, 0).status, STATUS_SUCCESS);
  ASSERT_EQ(state_.seen.size(), 2u);
  // REG_OPTION_VOLATILE has the value 1, so the first record is options 1 and a new key; the
  // second is options 0 and an existing key.
  EXPECT_EQ(state_.seen[0].data, (std::vector<uint8_t>{1, REG_CREATED_NEW_KEY}));
  EXPECT_EQ(state_.seen[1].data, (std::vector<uint8_t>{0, REG_OPENED_EXISTING_KEY}));
  EXPECT_EQ(state_.seen[0].keyName, kKey);
}

// Unregistration waits for the calls in progress and stops later ones.
struct GateState {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  bool finished = false;
  bool sawPostSet = false;
};

// Holds a pre-set notification inside the callback until the test sets release. A post-set is
// noted before the early return, so its arrival is not lost even though nothing waits on it.
NTSTATUS OnGate(PVOID context, PVOID argument1, PVOID) {
  auto* gate = static_cast<GateState*>(context);
  std::unique_lock lock(gate->mutex);
  if (reinterpret_cast<ULONG_PTR>(argument1) == RegNtPostSetValueKey) gate->sawPostSet = true;
  if (reinterpret_cast<ULONG_PTR>(argument1) != RegNtPreSetValueKey) return STATUS_SUCCESS;
  gate->entered = true;
  gate->changed.notify_all();
  // Gives up the mutex while waiting, which lets the test take it to set release. The limit of 10
  // seconds keeps a failed run from hanging.
  gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->release; });
  gate->finished = true;
  return STATUS_SUCCESS;
}

TEST_F(RegistryCallbackTest, UnregistrationWaitsForCallsInProgress) {
  ASSERT_EQ(test::CreateKey(process_, kKey).status, STATUS_SUCCESS);
  GateState gate;
  LARGE_INTEGER cookie{};
  ASSERT_EQ(CmRegisterCallback(&OnGate, &gate, &cookie), STATUS_SUCCESS);
  // Counts the fixture's callback as well as this one, so the test compares with this number and
  // not with a fixed one.
  const std::size_t registered = test::RegistryCallbackCount();
  // The set runs on a thread of its own because OnGate will hold it in the middle of the call.
  std::thread writer([&] { test::SetValue(process_, kKey, u"Run", REG_BINARY, {1}); });
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(
        gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  // Written by the remover thread and read after its join, which is what makes a plain bool
  // enough.
  bool finishedAtReturn = false;
  std::thread remover([&] {
    EXPECT_EQ(CmUnRegisterCallback(cookie), STATUS_SUCCESS);
    std::lock_guard lock(gate.mutex);
    // Taken as soon as the unregistration returns. OnGate sets finished under the same mutex
    // before it leaves, so false here means that the return came while the call was still inside.
    finishedAtReturn = gate.finished;
  });
  // The call in progress is let go only once the unregistration has begun
  // (it has taken the callback off the list).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Bounded by the deadline, so that an unregistration that never takes the callback off the list
  // fails the next check instead of looping for ever.
  while (test::RegistryCallbackCount() == registered && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(test::RegistryCallbackCount(), registered - 1);
  {
    std::lock_guard lock(gate.mutex);
    gate.release = true;
    gate.changed.notify_all();
  }
  remover.join();
  writer.join();
  // Both threads are joined by now, so this flag and the gate can be read without the mutex.
  EXPECT_TRUE(finishedAtReturn);
  // The set's post-notification came after the unregistration began: not delivered.
  EXPECT_FALSE(gate.sawPostSet);
}

// Build 2600 announces a set only before it happens; 3790 also after.
TEST_F(RegistryCallbackTest, Build2600HasNoPostNotificationOfASet) {
  ASSERT_EQ(test::CreateKey(process_, kKey).status, STATUS_SUCCESS);
  KernelVersion old;
  old.minor = 1;
  old.build = 2600;
  // Set after the key has been created, so only the value set runs under the older version.
  // OnRegistry stays the same, which means a missing record can only be a notification that was
  // not sent.
  kernel_->set_version(old);
  state_.seen.clear();
  ASSERT_EQ(test::SetValue(process_, kKey, u"Run", REG_BINARY, {1}).status, STATUS_SUCCESS);
  std::vector<int> classes;
  for (const Seen& s : state_.seen) classes.push_back(s.cls);
  EXPECT_EQ(classes, (std::vector<int>{RegNtPreSetValueKey, RegNtPreQueryValueKey}));
}

// Several calls on one handle; a create relative to an open key.
TEST_F(RegistryCallbackTest, KeySessionsAndRelativeCreates) {
  ASSERT_EQ(test::CreateKey(process_, kKey).status, STATUS_SUCCESS);
  std::vector<NTSTATUS> statuses;
  test::KeySession(process_, kKey,
                   {{test::RegistryStep::kSetValue, u"A", REG_BINARY, {1}},
                    {test::RegistryStep::kRename, u"Moved", 0, {}},
                    {test::RegistryStep::kSetValue, u"B", REG_BINARY, {2}},
                    {test::RegistryStep::kDeleteValue, u"Missing", 0, {}}},
                   &statuses);
  // One status for each step, in order. The last step fails on a value that does not exist, which
  // is a result of that step and not of the session.
  EXPECT_EQ(statuses, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS,
                                             STATUS_OBJECT_NAME_NOT_FOUND}));
  // Both writes went to the one key, which now has its new name.
  std::vector<std::u16string> posts;
  for (const Seen& s : state_.seen) {
    // Picks out the post-set records, so the creation and the nested queries do not matter and the
    // list needs no clearing first. The names were read at the time of each notification, so the
    // first still shows the old path.
    if (s.cls == RegNtPostSetValueKey) posts.push_back(s.keyName);
  }
  EXPECT_EQ(posts, (std::vector<std::u16string>{kKey, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Moved"}));

  state_.seen.clear();
  test::RegistryOutcome created =
      test::CreateKeyRelative(process_, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Moved", u"Child", 0);
  EXPECT_EQ(created.status, STATUS_SUCCESS);
  EXPECT_EQ(created.disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(state_.seen.size(), 1u);
  // The caller gave an open key and the name Child, but the callback is told the full path of the
  // new key.
  EXPECT_EQ(state_.seen[0].keyName, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Moved\\Child");
}

TEST_F(RegistryCallbackTest, BlockedSetLeavesTheValueAlone) {
  ASSERT_EQ(test::CreateKey(process_, kKey).status, STATUS_SUCCESS);
  state_.blockValue = u"Evil";
  state_.seen.clear();
  // The four bytes are the DWORD 1, lowest byte first.
  test::RegistryOutcome set = test::SetValue(process_, kKey, u"Evil", REG_DWORD, {1, 0, 0, 0});
  EXPECT_TRUE(set.blocked);
  EXPECT_EQ(set.status, STATUS_ACCESS_DENIED);
  // The refusing callback hears no post notification of its own refusal.
  ASSERT_EQ(state_.seen.size(), 2u);
  EXPECT_EQ(state_.seen[1].cls, RegNtPreQueryValueKey);
  EXPECT_EQ(state_.seen[0].cls, RegNtPreSetValueKey);
  HKEY key = nullptr;
  ASSERT_EQ(platform::registry::RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test", 0,
                                             platform::registry::KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD value = 0;
  // Looks through the registry interface that other programs use: the value must be missing, not
  // merely empty or zero.
  EXPECT_EQ(platform::registry::QueryDwordValue(key, L"Evil", &value), ERROR_FILE_NOT_FOUND);
  platform::registry::RegCloseKey(key);
}

TEST_F(RegistryCallbackTest, KeyControlBlockIsStableAcrossOpensAndFollowsARename) {
  ASSERT_EQ(test::CreateKey(process_, kKey).status, STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kKey);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE a = nullptr, b = nullptr;
  ASSERT_EQ(ZwOpenKey(&a, KEY_READ, &attributes), STATUS_SUCCESS);
  ASSERT_EQ(ZwOpenKey(&b, KEY_READ, &attributes), STATUS_SUCCESS);
  PVOID objectA = nullptr, objectB = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(a, 0, CmKeyObjectType, KernelMode, &objectA, nullptr),
            STATUS_SUCCESS);
  ASSERT_EQ(ObReferenceObjectByHandle(b, 0, CmKeyObjectType, KernelMode, &objectB, nullptr),
            STATUS_SUCCESS);
  // Two opens give two key objects, while the control block they lead to is one and the same for
  // the key.
  EXPECT_NE(objectA, objectB);
  // Read straight from the start of the object, as a driver that looks into the object's memory
  // would do.
  EXPECT_EQ(*static_cast<ULONG*>(objectA), 0x6b793032u);
  EXPECT_EQ(KsimGetKeyControlBlock(objectA), KsimGetKeyControlBlock(objectB));
  // Renamed by the process while both handles are open. The object opened earlier must report the
  // new path, so its name cannot be a copy made at the time of the open.
  ASSERT_EQ(test::RenameKey(process_, kKey, u"Renamed").status, STATUS_SUCCESS);
  EXPECT_EQ(KeyName(objectA), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Renamed");
  ObDereferenceObject(objectA);
  ObDereferenceObject(objectB);
  ZwClose(a);
  ZwClose(b);
}

// Every open makes a key object; it goes with its last handle and reference,
// and its control block with the last key object of the path, so a host that
// opens keys for ever holds no more of them than it has open.
TEST_F(RegistryCallbackTest, KeyObjectsAndTheirControlBlocksGoWithTheLastHandleAndReference) {
  ASSERT_EQ(test::CreateKey(process_, kKey).status, STATUS_SUCCESS);
  // The result is dropped. It comes before the baseline so that any object made for the current
  // thread is already counted in held and does not look like a leak later.
  PsGetCurrentThread();
  const size_t held = test::HeldObjects();
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kKey);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  UNICODE_STRING value;
  RtlInitUnicodeString(&value, u"Run");
  // Each round opens the key several ways and gives everything back. One object leaked per round
  // would put the count 200 above the baseline.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(test::SetValue(process_, kKey, u"Run", REG_BINARY, {1}).status, STATUS_SUCCESS);
    HANDLE key = nullptr;
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
    ULONG needed = 0;
    ZwQueryValueKey(key, &value, KeyValuePartialInformation, nullptr, 0, &needed);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(key, 0, CmKeyObjectType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    HANDLE second = nullptr;
    // A second handle made from the object and not from the path. It is closed last, so it alone
    // keeps the key open after the reference and the first handle have gone.
    ASSERT_EQ(ObOpenObjectByPointer(object, OBJ_KERNEL_HANDLE, nullptr, KEY_READ, CmKeyObjectType,
                                    KernelMode, &second),
              STATUS_SUCCESS);
    ObDereferenceObject(object);
    ZwClose(key);
    ZwClose(second);
  }
  EXPECT_EQ(test::HeldObjects(), held);

  // A reference keeps the object, and its name, after its handle closed.
  HANDLE key = nullptr;
  ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
  PVOID object = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(key, 0, CmKeyObjectType, KernelMode, &object, nullptr),
            STATUS_SUCCESS);
  ZwClose(key);
  EXPECT_EQ(test::HeldObjects(), held + 2);  // the key object and its control block
  // The name can still be read although no handle is left, so the reference must keep the control
  // block as well as the object.
  EXPECT_EQ(KeyName(object), kKey);
  ObDereferenceObject(object);
  EXPECT_EQ(test::HeldObjects(), held);
}

// A key renamed onto a path whose deleted key is still open keeps a control
// block of its own; both go with their keys.
TEST_F(RegistryCallbackTest, ARenameOntoAStillOpenDeletedKeyKeepsBothControlBlocks) {
  constexpr char16_t kOther[] = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Other";
  ASSERT_EQ(test::CreateKey(process_, kKey).status, STATUS_SUCCESS);
  ASSERT_EQ(test::CreateKey(process_, kOther).status, STATUS_SUCCESS);
  PsGetCurrentThread();
  const size_t held = test::HeldObjects();
  // The name and the attributes are needed only during the call and may be locals; the handle is
  // all that leaves. EXPECT is used because the lambda returns a value.
  const auto open = [](const char16_t* path) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    EXPECT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    return key;
  };
  HANDLE deleted = open(kKey);
  // Deleting removes the key from the registry, but the handle stays open and keeps the key object
  // and its block.
  ASSERT_EQ(ZwDeleteKey(deleted), STATUS_SUCCESS);
  HANDLE moved = open(kOther);
  // The new name is the last part of kKey, so the renamed key now lives at the path the deleted
  // one had.
  ASSERT_EQ(test::RenameKey(process_, kOther, u"Test").status, STATUS_SUCCESS);
  std::u16string movedName;
  // Two keys have now had the same path. If blocks were found by path alone, the deleted key and
  // the moved one would share one.
  EXPECT_NE(ControlBlockOf(deleted), ControlBlockOf(moved, &movedName));
  EXPECT_EQ(movedName, kKey);
  ZwClose(deleted);
  // A new open of the path meets the moved key's block.
  HANDLE reopened = open(kKey);
  // The deleted key's handle was closed just before, and that must not have taken away the block
  // now found under this path.
  EXPECT_EQ(ControlBlockOf(reopened), ControlBlockOf(moved));
  ZwClose(reopened);
  ZwClose(moved);
  // Both key objects and both blocks are gone. The keys created at the top were counted without
  // any open handle, so the numbers are comparable.
  EXPECT_EQ(test::HeldObjects(), held);
}

// A key created where a deleted key is still open is a new key: it gets a
// control block of its own, and the deleted key's handle keeps the old block
// and acts on nothing but the deleted key.
TEST_F(RegistryCallbackTest, AKeyCreatedAtAStillOpenDeletedKeysPathGetsABlockOfItsOwn) {
  ASSERT_EQ(test::CreateKey(process_, kKey).status, STATUS_SUCCESS);
  PsGetCurrentThread();
  const size_t held = test::HeldObjects();
  KeyPath path(kKey);
  OBJECT_ATTRIBUTES& attributes = path.attributes;
  HANDLE deleted = nullptr;
  ASSERT_EQ(ZwOpenKey(&deleted, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
  // Kept from before the deletion, to show below that the handle still leads to the same block
  // afterwards.
  PVOID deletedBlock = ControlBlockOf(deleted);
  ASSERT_EQ(ZwDeleteKey(deleted), STATUS_SUCCESS);

  HANDLE created = nullptr;
  ULONG disposition = 0;
  // Uses the attributes of the deleted key's open, so the path is the same in every respect; the
  // disposition confirms that a new key was made and the old one not revived.
  ASSERT_EQ(ZwCreateKey(&created, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
  EXPECT_NE(ControlBlockOf(created), deletedBlock);
  EXPECT_EQ(ControlBlockOf(deleted), deletedBlock);

  // The deleted key's handle reaches neither the new key nor its values.
  UNICODE_STRING value;
  RtlInitUnicodeString(&value, u"Stale");
  ULONG data = 1;
  EXPECT_EQ(ZwSetValueKey(deleted, &value, 0, REG_DWORD, &data, sizeof data), STATUS_KEY_DELETED);
  EXPECT_EQ(ZwDeleteKey(deleted), STATUS_KEY_DELETED);
  ULONG needed = 0;
  // The value name the stale handle tried to write must be absent from the new key, which shows
  // that the refused set had no effect there.
  EXPECT_EQ(ZwQueryValueKey(created, &value, KeyValuePartialInformation, nullptr, 0, &needed),
            STATUS_OBJECT_NAME_NOT_FOUND);

  // Closing the deleted key's last handle leaves the new key's block filed.
  ZwClose(deleted);
  HANDLE reopened = nullptr;
  ASSERT_EQ(ZwOpenKey(&reopened, KEY_READ, &attributes), STATUS_SUCCESS);
  // A fresh open finds the block that the created key has had all along. Had closing the deleted
  // handle removed the entry for the path, this open would get another block.
  EXPECT_EQ(ControlBlockOf(reopened), ControlBlockOf(created));
  ZwClose(reopened);
  ZwClose(created);
  EXPECT_EQ(test::HeldObjects(), held);
}

TEST_F(RegistryCallbackTest, QueryValueReportsSizesAndTruncation) {
  ASSERT_EQ(test::CreateKey(process_, kKey).status, STATUS_SUCCESS);
  ASSERT_EQ(test::SetValue(process_, kKey, u"Data", REG_BINARY, std::vector<uint8_t>(40, 7)).status,
            STATUS_SUCCESS);
  UNICODE_STRING name, value;
  RtlInitUnicodeString(&name, kKey);
  RtlInitUnicodeString(&value, u"Data");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
  std::vector<uint8_t> buffer(64);
  ULONG needed = 0;
  // The fixed part in front of the data is three ULONGs, 12 bytes. A buffer of 4 cannot hold even
  // that, so nothing useful can be returned.
  EXPECT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer.data(), 4, &needed),
            STATUS_BUFFER_TOO_SMALL);
  // With 20 bytes there is room for the 12 in front and 8 of the 40 data bytes, which counts as
  // truncation and not as too small.
  EXPECT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer.data(), 20, &needed),
            STATUS_BUFFER_OVERFLOW);
  // The full size is reported, not the part that fitted: 12 + 40 = 52. The buffer is then set to
  // exactly that, and the same query succeeds.
  EXPECT_EQ(needed, 12u + 40u);
  buffer.resize(needed);
  ASSERT_EQ(
      ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer.data(), needed, &needed),
      STATUS_SUCCESS);
  auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
  EXPECT_EQ(partial->Type, REG_BINARY);
  EXPECT_EQ(partial->DataLength, 40u);
  // Index 39 is the last of the 40 bytes, so the data has arrived to its end.
  EXPECT_EQ(partial->Data[39], 7);
  ZwClose(key);
}

}  // namespace
}  // namespace platform::kernel
