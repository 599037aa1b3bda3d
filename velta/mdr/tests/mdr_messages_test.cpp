/*
 * Checks the events that report the outcome of an MDR task, without running an agent. Events are
 * built either directly or through factories that choose the class from a numeric task type, and
 * are then looked at through the common event base, by type name, by cast and by visitor. The
 * status is fixed by the class, except for revealed, which takes it as an argument and checks it.
 * Both the factories and that constructor refuse values out of range by throwing, so no event with
 * a wrong code comes into being.
 */
#include "velta/mdr/mdr_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace VELTA::Messages::MDR::task {
namespace {

// A status alone does not identify a result: 1 is shared by file_not_found, process_not_found,
// path_not_found, not_isolated and untrusted. The qualified name tells them apart, which is why
// both are compared.
TEST(MdrMessagesTest, EveryResultCarriesTheStatusOfItsClassAndItsQualifiedName) {
  const Md5 md5{};
  struct Case {
    std::shared_ptr<telemetry::events::BaseEvent> event;
    std::int32_t status;
    const char* type_name;
  };
  const Case cases[] = {
      {MakeAccepted(kGetFile, "a"), 4, "VELTA::Messages::MDR::task::get_file::accepted"},
      {MakeAccepted(kIsolateHost, "a"), 4, "VELTA::Messages::MDR::task::isolate_host::accepted"},
      {MakeAccepted(kRevealHost, "a"), 4, "VELTA::Messages::MDR::task::reveal_host::accepted"},
      {MakeAccepted(kRemoveRegistry, "a"), 4,
       "VELTA::Messages::MDR::task::remove_registry::accepted"},
      {MakeAccepted(kDumpMemory, "a"), 4, "VELTA::Messages::MDR::task::dump_memory::accepted"},
      {MakeTimeout(kDumpMemory, "a"), 3, "VELTA::Messages::MDR::task::dump_memory::timeout"},
      {MakeInvalidParameters(kRemoveRegistry, "a", "x"), 5,
       "VELTA::Messages::MDR::task::remove_registry::invalid_parameters"},
      {std::make_shared<get_file::completed>("a", std::nullopt, 1, md5), 0,
       "VELTA::Messages::MDR::task::get_file::completed"},
      {std::make_shared<get_file::failed>("a", "x"), 6,
       "VELTA::Messages::MDR::task::get_file::failed"},
      {std::make_shared<get_file::file_not_found>("a"), 1,
       "VELTA::Messages::MDR::task::get_file::file_not_found"},
      {std::make_shared<get_file::file_too_large>("a", std::nullopt, 9, std::nullopt), 2,
       "VELTA::Messages::MDR::task::get_file::file_too_large"},
      {std::make_shared<dump_memory::process_not_found>("a"), 1,
       "VELTA::Messages::MDR::task::dump_memory::process_not_found"},
      {std::make_shared<remove_registry::path_not_found>("a"), 1,
       "VELTA::Messages::MDR::task::remove_registry::path_not_found"},
      {std::make_shared<reveal_host::not_isolated>("a"), 1,
       "VELTA::Messages::MDR::task::reveal_host::not_isolated"},
      {std::make_shared<isolate_host::superseded>("a", "b"), 10,
       "VELTA::Messages::MDR::task::isolate_host::superseded"},
      {std::make_shared<isolate_host::failed>("a", "x"), 6,
       "VELTA::Messages::MDR::task::isolate_host::failed"},
      {std::make_shared<untrusted>(md5, std::nullopt), 1, "VELTA::Messages::MDR::task::untrusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_name);
    EXPECT_EQ(c.event->TypeName(), c.type_name);
    // No case expects -1, so it marks an event that matched none of the casts below. A case added
    // to the table with a class that is not in the list therefore fails until its line is added.
    std::int32_t status = -1;
    if (auto* r = dynamic_cast<const untrusted*>(c.event.get())) status = r->status;
// The events are held by their base class, so the status is read after a cast to the concrete one.
// The casts are tried in turn, and those that do not match leave the status as it is.
#define VELTA_TRY_STATUS(T) \
  if (auto* r = dynamic_cast<const T*>(c.event.get())) status = r->status;
    VELTA_TRY_STATUS(get_file::accepted)
    VELTA_TRY_STATUS(isolate_host::accepted)
    VELTA_TRY_STATUS(reveal_host::accepted)
    VELTA_TRY_STATUS(remove_registry::accepted)
    VELTA_TRY_STATUS(dump_memory::accepted)
    VELTA_TRY_STATUS(dump_memory::timeout)
    VELTA_TRY_STATUS(remove_registry::invalid_parameters)
    VELTA_TRY_STATUS(get_file::completed)
    VELTA_TRY_STATUS(get_file::failed)
    VELTA_TRY_STATUS(get_file::file_not_found)
    VELTA_TRY_STATUS(get_file::file_too_large)
    VELTA_TRY_STATUS(dump_memory::process_not_found)
    VELTA_TRY_STATUS(remove_registry::path_not_found)
    VELTA_TRY_STATUS(reveal_host::not_isolated)
    VELTA_TRY_STATUS(isolate_host::superseded)
    VELTA_TRY_STATUS(isolate_host::failed)
#undef VELTA_TRY_STATUS
    EXPECT_EQ(status, c.status);
  }
}

TEST(MdrMessagesTest, TheTypeCodeFactoriesRefuseTypesOutsideOneToFive) {
  // 0 and 6 are the neighbours of the valid range 1 to 5, so an error by one at either end is
  // caught.
  for (std::int32_t type : {0, 6, 7, 9, 10, -1}) {
    SCOPED_TRACE(type);
    try {
      // The failure after the call is reached only if nothing was thrown. An exception of another
      // type is not caught here and fails the test through the framework.
      MakeAccepted(type, "t");
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "accepted: unsupported task type");
    }
    try {
      MakeTimeout(type, "t");
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "timeout: unsupported task type");
    }
    try {
      MakeInvalidParameters(type, "t", "x");
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid parameters: unsupported task type");
    }
  }
}

TEST(MdrMessagesTest, RevealedTakesOnlyTheStatusesSevenToNine) {
  for (std::int32_t status : {7, 8, 9})
    EXPECT_EQ(isolate_host::revealed("t", status).status, status);
  // 6 and 10 lie just outside the range, or beyond it, and are real statuses of other results,
  // failed and superseded. They are refused here all the same.
  for (std::int32_t status : {0, 6, 10}) {
    try {
      // The check is in the constructor, so it is enough to build a temporary.
      isolate_host::revealed("t", status);
      ADD_FAILURE() << status;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid revival status provided");
    }
  }
}

// Subscribes to a single event class. Accept returns true when the visitor handles the class of
// the event and false otherwise, without calling Visit.
class GetFileAcceptedVisitor : public telemetry::events::EventVisitor<get_file::accepted> {
 public:
  // Keeps a copy of the id, because the events in the test are temporaries that are gone after
  // their statement.
  void Visit(const get_file::accepted& event) override { seen.push_back(event.task_id); }
  std::vector<std::string> seen;
};

TEST(MdrMessagesTest, AVisitorOfOneResultSeesOnlyThatResult) {
  GetFileAcceptedVisitor visitor;
  EXPECT_TRUE(MakeAccepted(kGetFile, "one")->Accept(visitor));
  // The three refusals differ in kind: the same result of another task type, another result of the
  // same task type, and a state report that belongs to no task.
  EXPECT_FALSE(MakeAccepted(kDumpMemory, "two")->Accept(visitor));
  EXPECT_FALSE(MakeTimeout(kGetFile, "three")->Accept(visitor));
  EXPECT_FALSE(std::make_shared<isolate_host_edr::applied>("{}")->Accept(visitor));
  EXPECT_EQ(visitor.seen, std::vector<std::string>{"one"});
}

TEST(MdrMessagesTest, ResultsKeepWhatTheyWereBuiltWith) {
  const Md5 md5{1, 2, 3};
  const get_file::completed completed("id", std::nullopt, 77, md5);
  EXPECT_EQ(completed.task_id, "id");
  EXPECT_EQ(completed.size, 77u);
  EXPECT_EQ(completed.md5, md5);
  EXPECT_FALSE(completed.error);
  // The related id is optional, since a reveal can also end an isolation that no MDR task began.
  const reveal_host::completed revealed("r", std::string("i"));
  EXPECT_EQ(revealed.related_task_id, std::optional<std::string>("i"));
  const isolate_host_edr::turned_off off("{\"a\":1}", true);
  EXPECT_EQ(off.settings, "{\"a\":1}");
  EXPECT_TRUE(off.by_timeout);
  const untrusted list(md5, std::string("bad signature"));
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.error, std::optional<std::string>("bad signature"));
  // The time is not passed in. The event sets it on construction, so the test can only check that
  // it is not zero.
  EXPECT_GT(list.TimeStamp(), 0u);
}

}  // namespace
}  // namespace VELTA::Messages::MDR::task
