// A host root with one initialised instance, a session and a fresh database.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/esent/jet.h"
#include "platform/esent/test_control.h"

namespace platform::esent::testing {

inline constexpr const char* kFolder = "C:\\ProgramData\\Velta\\db\\";
inline constexpr const char* kDatabase = "C:\\ProgramData\\Velta\\db\\test.db";

// Creates and initialises an instance over kFolder's system, log and temp folders.
inline JET_ERR StartInstance(JET_INSTANCE* instance, bool create_paths = true) {
  JET_ERR err = JetCreateInstanceA(instance, nullptr);
  if (err != JET_errSuccess) return err;
  std::string folder = kFolder;
  JetSetSystemParameterA(instance, JET_sesidNil, JET_paramSystemPath, 0,
                         (folder + "system\\").c_str());
  JetSetSystemParameterA(instance, JET_sesidNil, JET_paramLogFilePath, 0,
                         (folder + "log\\").c_str());
  JetSetSystemParameterA(instance, JET_sesidNil, JET_paramTempPath, 0, (folder + "temp\\").c_str());
  JetSetSystemParameterA(instance, JET_sesidNil, JET_paramCreatePathIfNotExist,
                         create_paths ? 1 : 0, nullptr);
  return JetInit(instance);
}

class JetTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    test::ClearInjectedFailures();
    ASSERT_EQ(StartInstance(&instance_), JET_errSuccess);
    ASSERT_EQ(JetBeginSessionA(instance_, &sesid_, nullptr, nullptr), JET_errSuccess);
  }
  void TearDown() override {
    if (instance_) JetTerm(instance_);
    test::ClearInjectedFailures();
    HostRootTest::TearDown();
  }
  void CreateDatabase() {
    ASSERT_EQ(JetCreateDatabaseA(sesid_, kDatabase, nullptr, &dbid_, 0), JET_errSuccess);
  }
  // Another session of the instance with kDatabase and `table_name` open.
  JET_ERR BeginOtherSession(const char* table_name, JET_GRBIT open, JET_SESID* sesid,
                            JET_TABLEID* table) {
    JET_DBID dbid = 0;
    JET_ERR err = JetBeginSessionA(instance_, sesid, nullptr, nullptr);
    if (err == JET_errSuccess) err = JetOpenDatabaseA(*sesid, kDatabase, nullptr, &dbid, 0);
    if (err == JET_errSuccess)
      err = JetOpenTableA(*sesid, dbid, table_name, nullptr, 0, open, table);
    return err;
  }
  // Closes `table`, detaches kDatabase and opens both again: all the engine
  // keeps of the file is then what the file holds, as after a restart.
  void ReopenTable(const char* name, JET_TABLEID* table) {
    JetCloseTable(sesid_, *table);
    ASSERT_EQ(JetCloseDatabase(sesid_, dbid_, 0), JET_errSuccess);
    ASSERT_EQ(JetDetachDatabaseA(sesid_, kDatabase), JET_errSuccess);
    ASSERT_EQ(JetAttachDatabaseA(sesid_, kDatabase, 0), JET_errSuccess);
    ASSERT_EQ(JetOpenDatabaseA(sesid_, kDatabase, nullptr, &dbid_, 0), JET_errSuccess);
    ASSERT_EQ(JetOpenTableA(sesid_, dbid_, name, nullptr, 0, JET_bitTableUpdatable, table),
              JET_errSuccess);
  }
  JET_COLUMNID AddColumn(JET_TABLEID table, const char* name, JET_COLTYP type,
                         JET_GRBIT grbit = 0) {
    JET_COLUMNDEF def{};
    def.cbStruct = sizeof def;
    def.coltyp = type;
    def.grbit = grbit;
    JET_COLUMNID id = 0;
    EXPECT_EQ(JetAddColumnA(sesid_, table, name, &def, nullptr, 0, &id), JET_errSuccess) << name;
    return id;
  }
  JET_ERR CreateIndex(JET_TABLEID table, const char* name, JET_GRBIT grbit,
                      const std::string& key) {
    std::string buffer = key + std::string(2, '\0');
    return JetCreateIndexA(sesid_, table, name, grbit, buffer.data(),
                           static_cast<std::uint32_t>(buffer.size()), 100);
  }
  JET_ERR MakeLongKey(JET_TABLEID table, std::int32_t value, JET_GRBIT grbit = JET_bitNewKey) {
    return JetMakeKey(sesid_, table, &value, sizeof value, grbit);
  }
  // The column as bytes; nullopt for NULL; throws nothing, reports failures.
  std::optional<std::string> Retrieve(JET_TABLEID table, JET_COLUMNID column, JET_ERR* err) {
    std::uint32_t size = 0;
    *err = JetRetrieveColumn(sesid_, table, column, nullptr, 0, &size, 0, nullptr);
    if (*err == JET_wrnColumnNull) return std::nullopt;
    if (*err < 0) return std::nullopt;
    std::string bytes(size, '\0');
    *err = JetRetrieveColumn(sesid_, table, column, bytes.data(), size, &size, 0, nullptr);
    return bytes;
  }
  std::int32_t RetrieveLong(JET_TABLEID table, JET_COLUMNID column) {
    std::int32_t value = 0;
    std::uint32_t size = 0;
    EXPECT_EQ(JetRetrieveColumn(sesid_, table, column, &value, sizeof value, &size, 0, nullptr),
              JET_errSuccess);
    return value;
  }
  JET_ERR SetLong(JET_TABLEID table, JET_COLUMNID column, std::int32_t value) {
    return JetSetColumn(sesid_, table, column, &value, sizeof value, 0, nullptr);
  }
  JET_ERR SetText(JET_TABLEID table, JET_COLUMNID column, const std::string& text) {
    return JetSetColumn(sesid_, table, column, text.data(), static_cast<std::uint32_t>(text.size()),
                        0, nullptr);
  }

  JET_INSTANCE instance_ = 0;
  JET_SESID sesid_ = 0;
  JET_DBID dbid_ = 0;
};

}  // namespace platform::esent::testing
