#include "velta/kill_chain/event_tables.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "velta/kill_chain/tests/fixture.h"

namespace VELTA::kill_chain::testing {
namespace {

// The catalog of a fresh events.db as SQLite reads it: tables in creation
// order, each column with its number, ESENT type and flags, each index with
// its flags and key text.
std::string ReadCatalog(const std::filesystem::path& file) {
  std::ostringstream out;
  for (const std::string& table : Query(file, "SELECT name FROM _jet_tables ORDER BY rowid")) {
    out << "table " << table << "\n";
    int number = 0;
    for (const std::string& column : Query(
             file, "SELECT c.name || ' ' || c.coltyp || ' ' || c.grbit FROM pragma_table_info('t:" +
                       table + "') p JOIN _jet_columns c ON c.table_name = '" + table +
                       "' AND p.name = 'c' || c.columnid ORDER BY p.cid")) {
      out << "column " << ++number << " " << column << "\n";
    }
    for (const std::string& index :
         Query(file,
               "SELECT name || ' ' || grbit || ' ' || key FROM _jet_indexes WHERE table_name = '" +
                   table + "' ORDER BY seq")) {
      out << "index " << index << "\n";
    }
  }
  return out.str();
}

TEST_F(KillChainTest, FreshDatabaseCatalogEqualsTheDocumentedTables) {
  auto storage = Start();
  std::ifstream golden(std::string(KILL_CHAIN_TEST_DATA) + "/events_catalog.txt");
  ASSERT_TRUE(golden);
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(ReadCatalog(HostPath()), expected.str());
}

TEST_F(KillChainTest, EveryTableKeepsEachMemberInItsColumn) {
  process_start_table start;
  start.timestamp = 11;
  start.pid = 0xFFFFFFFF;
  start.upid = 0xFEDCBA9876543210ull;
  start.user = "NT AUTHORITY\\SYSTEM";
  start.command_line = "\"C:\\a b\\c.exe\" -x";
  start.parent_image_sha256 = {0, 1, 0xFF};
  start.grandparent_command_line = "grand \xC3\xA9";
  start.is_critical = true;
  network_connection_table connection;
  connection.timestamp = 12;
  connection.protocol = 6;
  connection.direction = 2;
  connection.ipv6 = true;
  connection.remote_port = 0xFFFF;
  connection.last_update_time = -5;
  connection.last_send_time = INT64_MIN;
  file_change_table change;
  change.timestamp = 13;
  change.change = 0xFF;
  change.name = "C:\\x.txt";
  change.vhs = {9};
  change.sent = true;
  change.zone_id = 3;
  threat_processing threat{14, "threat-1", 7};
  registry_table registry;
  registry.timestamp = 15;
  registry.key = "HKLM\\Software";
  registry.previous_data_type = 4;
  {
    auto storage = Start();
    storage->Insert(start);
    storage->Insert(connection);
    storage->Insert(change);
    storage->Insert(threat);
    storage->Insert(registry);
    EXPECT_EQ(storage->database().inserted(), 5u);
  }
  EXPECT_EQ(Rows<process_start_table>(), std::vector{start});
  EXPECT_EQ(Rows<network_connection_table>(), std::vector{connection});
  EXPECT_EQ(Rows<file_change_table>(), std::vector{change});
  EXPECT_EQ(Rows<threat_processing>(), std::vector{threat});
  EXPECT_EQ(Rows<registry_table>(), std::vector{registry});
  // Empty text and bytes leave their tagged columns without a value.
  EXPECT_EQ(Query(HostPath(),
                  "SELECT COUNT(*) FROM _jet_columns c WHERE table_name = "
                  "'process_start_table' AND name IN ('current_directory', "
                  "'grandparent_image_sha256')"),
            std::vector<std::string>{"2"});
  const auto ids = Query(HostPath(),
                         "SELECT columnid FROM _jet_columns WHERE table_name = "
                         "'process_start_table' AND name IN ('current_directory', "
                         "'grandparent_image_sha256') ORDER BY columnid");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(Query(HostPath(), "SELECT c" + ids[0] + " IS NULL AND c" + ids[1] +
                                  " IS NULL FROM \"t:process_start_table\""),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace VELTA::kill_chain::testing
