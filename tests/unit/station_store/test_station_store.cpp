// A station run's results store, read back by independent readers: SQLite's and libpq's own
// query interfaces on a real PostgreSQL server started here.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "test_files.h"
#include "test_support.h"
#include "StationSample.h"
#include "YieldSample.h"
#include "station/StationDb.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// The rows a reader of either store sees: every camera's steps, in order.
const char kRowsQuery[] =
    "SELECT c.port, c.adapter_serial, c.version, c.serial_written, c.profile_hash, c.picture,"
    " c.width, s.name, s.result, s.message FROM cameras c JOIN steps s ON s.camera_id = c.id"
    " JOIN runs r ON r.id = c.run_id WHERE r.id = (SELECT MAX(id) FROM runs)"
    " ORDER BY c.position, s.position";

const std::vector<std::string> kExpectedRows = {
    "COM3|FT1|V2.1|1001|cafe|/tmp/p.jpg|640|find|pass|",
    "COM3|FT1|V2.1|1001|cafe|/tmp/p.jpg|640|version|pass|",
    "COM3|FT1|V2.1|1001|cafe|/tmp/p.jpg|640|capture|pass|",
    "COM4|FT2|" + kHostileInUtf8 + "|||||find|pass|",
    "COM4|FT2|" + kHostileInUtf8 + "|||||version|fail|version " + kHostileInUtf8 + " does not match V2.*",
    "COM4|FT2|" + kHostileInUtf8 + "|||||capture|skipped|",
    "/dev/ttyUSB2|||||||find|fail|no camera answered",
    "/dev/ttyUSB2|||||||version|skipped|",
    "/dev/ttyUSB2|||||||capture|skipped|",
};

std::vector<std::string> SqliteRows(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(row);
    }
  } else {
    rows.push_back(std::string("sqlite: ") + sqlite3_errmsg(db));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

TEST(StationDb, SqliteKeepsEveryCamerasStepsOnceASchema) {
  const testsupport::TempFolder dir("brevant-results");
  const std::string path = dir.Slash() + "results.db";
  std::string error;
  ASSERT_TRUE(station::WriteStationDb(path, ThreeCameras(), error)) << error;
  ASSERT_TRUE(station::WriteStationDb(path, ThreeCameras(), error)) << error;
  EXPECT_EQ(SqliteRows(path, kRowsQuery), kExpectedRows);
  EXPECT_EQ(SqliteRows(path, "SELECT COUNT(*) FROM runs UNION ALL SELECT COUNT(*) FROM cameras"
                             " UNION ALL SELECT version FROM schema_version"),
            (std::vector<std::string>{"2", "6", "2"}));

  // A store from a newer program is refused untouched; a target that cannot be opened is named.
  SqliteRows(path, "UPDATE schema_version SET version = 99");
  EXPECT_FALSE(station::WriteStationDb(path, ThreeCameras(), error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("99"), std::string::npos) << error;
  EXPECT_EQ(SqliteRows(path, "SELECT COUNT(*) FROM runs"), std::vector<std::string>{"2"});
  EXPECT_FALSE(station::WriteStationDb(dir.Slash() + "none/results.db", ThreeCameras(), error));
  EXPECT_NE(error.find("none/results.db"), std::string::npos) << error;
  // A connection string is named without its password.
  const std::string target = "postgresql://station:s3cret@/results?host=" + dir.Slash() + "none";
  EXPECT_FALSE(station::WriteStationDb(target, ThreeCameras(), error));
  EXPECT_NE(error.find("postgresql://station:***@/results"), std::string::npos) << error;
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  EXPECT_EQ(station::RedactedTarget("host=/run dbname=r password='a b' user=u"),
            "host=/run dbname=r password=*** user=u");
}

TEST(StationDb, ASchemaVersionThatIsNoWholeNumberRefusesTheStore) {
  const testsupport::TempFolder dir("brevant-results");
  const std::string path = dir.Slash() + "results.db";
  std::string error;
  ASSERT_TRUE(station::CheckStationDb(path, error)) << error;
  // Each once ended the program ("abc": terminate called) or was read as another number.
  for (const char* held : {"'abc'", "'1e23'", "1e23", "-1", "0", "'1.5'", "99999999999999999999"}) {
    SqliteRows(path, std::string("UPDATE schema_version SET version = ") + held);
    EXPECT_FALSE(station::CheckStationDb(path, error)) << held;
    EXPECT_FALSE(station::WriteStationDb(path, ThreeCameras(), error)) << held;
    EXPECT_NE(error.find(path + ": its schema"), std::string::npos) << held << ": " << error;
  }
  EXPECT_EQ(SqliteRows(path, "SELECT COUNT(*) FROM runs"), std::vector<std::string>{"0"});
  SqliteRows(path, "UPDATE schema_version SET version = 2");
  EXPECT_TRUE(station::WriteStationDb(path, ThreeCameras(), error)) << error;
}

TEST(StationDb, ABusyFileIsWaitedForUntilItsLimitOrAnInterrupt) {
  const testsupport::TempFolder dir("brevant-results");
  const std::string path = dir.Slash() + "results.db";
  std::string error;
  ASSERT_TRUE(station::CheckStationDb(path, error)) << error;
  // Another station in the middle of its write.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  station::StoreLimits limits;
  limits.busy = std::chrono::milliseconds(200);
  EXPECT_FALSE(station::WriteStationDb(path, ThreeCameras(), error, nullptr, limits));
  EXPECT_NE(error.find("locked"), std::string::npos) << error;
  // Left to its own limit this would wait ten minutes; the interrupt ends it.
  limits.busy = std::chrono::minutes(10);
  station::CStoreInterrupt interrupt;
  auto write = std::async(std::launch::async, [&] {
    std::string why;
    station::WriteStationDb(path, ThreeCameras(), why, &interrupt, limits);
    return why;
  });
  interrupt.Interrupt();
  ASSERT_EQ(write.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(write.get().find(path + ": interrupted"), std::string::npos);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(station::WriteStationDb(path, ThreeCameras(), error)) << error;
}

TEST(StationDb, APasswordIsHiddenWhereverLibpqWouldFindIt) {
  const struct {
    const char* target;
    const char* shown;
  } cases[] = {
      {"postgresql://u:se?cr3t@host/db", "postgresql://u:***@host/db"},
      {"postgresql://u:p@ss@host/db", "postgresql://u:***@host/db"},
      {"postgres://u@host/db?sslmode=disable&password=p%40ss", "postgres://u@host/db?sslmode=disable&password=***"},
      {"postgresql://u@h?%70assword=x1y2", "postgresql://u@h?%70assword=***"},
      {"host=h password='it\\'s here' user=u", "host=h password=*** user=u"},
      {"host=h password = x9 password=y8", "host=h password = *** password=***"},
      {"host=h password=a b", "host=h password=*** ***"},
      {"host=h password=a\\ b dbname=d", "host=h password=*** dbname=d"},
      {"dbname=d user=u", "dbname=d user=u"},
      {"/srv/results.sqlite", "/srv/results.sqlite"},
  };
  for (const auto& c : cases) {
    const std::string shown = station::RedactedTarget(c.target);
    EXPECT_EQ(shown, c.shown) << c.target;
    // What libpq reads from what is shown holds no password.
    if (PQconninfoOption* options = PQconninfoParse(shown.c_str(), nullptr)) {
      for (PQconninfoOption* o = options; o->keyword; ++o)
        if (std::string(o->keyword) == "password" && o->val) EXPECT_STREQ(o->val, "***") << c.target;
      PQconninfoFree(options);
    }
  }
  // libpq's message names the host it tried: with "p@ss" that host is "ss@host".
  EXPECT_EQ(station::RedactedMessage("could not translate host name \"ss@host\" to address",
                                 "postgresql://u:p@ss@host/db"),
            "could not translate host name \"***\" to address");
  EXPECT_EQ(station::RedactedMessage("no answer from hunter22", "host=h password=hunter22"),
            "no answer from ***");
  // A password of stars once masked its own mask for ever.
  EXPECT_EQ(station::RedactedMessage("said ****", "host=h password=****"), "said ***");
}

// A server that takes connections and never says a word, on a loopback port.
class MuteServer {
 public:
  MuteServer() {
    m_listen = testsupport::LoopbackListener(&m_port);
    if (m_listen < 0) return;
    m_thread = std::thread([this] {
      for (;;) {
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepted.push_back(fd);
        m_changed.notify_all();
      }
    });
  }
  ~MuteServer() {
    shutdown(m_listen, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    close(m_listen);
    for (int fd : m_accepted) close(fd);  // ends any client still waiting
  }
  std::string Target(const std::string& extra = "") const {
    return "host=127.0.0.1 port=" + std::to_string(m_port) + " dbname=r user=u " + extra;
  }
  bool WaitForConnection() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return !m_accepted.empty(); });
  }

 private:
  int m_listen = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<int> m_accepted;
};

TEST(StationDb, AServerThatNeverAnswersIsLeftOnInterruptOrAfterItsTimeout) {
  MuteServer server;
  std::string error;
  // connect_timeout=2 is libpq's own bound; it holds for the non-blocking connection too.
  EXPECT_FALSE(station::CheckStationDb(server.Target("connect_timeout=2 password=hunter22"), error));
  EXPECT_NE(error.find("password=***: the server did not let this station in within 2 s"),
            std::string::npos) << error;
  // With a bound of ten minutes, Ctrl+C is what ends the wait.
  station::CStoreInterrupt interrupt;
  station::StoreLimits limits;
  limits.connect = std::chrono::minutes(10);
  auto check = std::async(std::launch::async, [&] {
    std::string why;
    station::CheckStationDb(server.Target(), why, &interrupt, limits);
    return why;
  });
  ASSERT_TRUE(server.WaitForConnection());
  interrupt.Interrupt();
  ASSERT_EQ(check.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(check.get().find("user=u : interrupted"), std::string::npos);
}

// A PostgreSQL server of its own in a temporary folder, on a unix socket there, run as an
// unprivileged user (initdb refuses root); stopped when the test ends, however it ends.
class PgServer {
 public:
  PgServer() {
    const std::string bin = "/usr/lib/postgresql/15/bin/";
    if (!fs::exists(bin + "initdb")) {
      m_error = "PostgreSQL's server programs are missing from " + bin +
                " (install the postgresql package: scripts/install-deps.sh)";
      return;
    }
    m_as = geteuid() == 0 ? "cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    if (geteuid() == 0 && std::system(("chown nobody:nogroup " + m_dir.Slash()).c_str()) != 0) {
      m_error = "cannot hand " + m_dir.Slash() + " to nobody";
      return;
    }
    m_data = m_dir.Slash() + "data";
    const std::string initLog = m_dir.Slash() + "initdb.log";
    if (!Run(bin + "initdb -D " + m_data + " -U station -A trust -E UTF8 --no-instructions > " +
             initLog + " 2>&1")) {
      m_error = "initdb failed: " + testsupport::ReadText(initLog);
      return;
    }
    // Opened by the server itself, so it is the server's user that owns it.
    const std::string log = m_dir.Slash() + "server.log";
    m_pgctl = bin + "pg_ctl";
    if (!Run(m_pgctl + " -D " + m_data + " -l " + log + " -w -t 120 -o \"-k " + m_dir.Slash() +
             " -c listen_addresses=''\" start > /dev/null 2>&1")) {
      m_error = "the server did not start: " + testsupport::ReadText(log);
      return;
    }
    m_started = true;
    m_target = "host=" + m_dir.Slash() + " user=station dbname=postgres";
  }
  ~PgServer() {
    if (m_started) Run(m_pgctl + " -D " + m_data + " -m immediate -w stop > /dev/null 2>&1");
  }
  const std::string& Error() const { return m_error; }
  const std::string& Target() const { return m_target; }

  std::vector<std::string> Rows(const std::string& sql) const {
    std::vector<std::string> rows;
    PGconn* conn = PQconnectdb(m_target.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    if (PQresultStatus(result) != PGRES_TUPLES_OK) rows.push_back(PQerrorMessage(conn));
    for (int r = 0; r < PQntuples(result); ++r) {
      std::string row;
      for (int c = 0; c < PQnfields(result); ++c) row += (c ? "|" : "") + std::string(PQgetvalue(result, r, c));
      rows.push_back(row);
    }
    PQclear(result);
    PQfinish(conn);
    return rows;
  }

 private:
  bool Run(const std::string& command) const { return std::system((m_as + command).c_str()) == 0; }

  testsupport::TempFolder m_dir{"brevant-results"};
  std::string m_as, m_data, m_pgctl, m_target, m_error;
  bool m_started = false;
};

TEST(StationDb, PostgresqlKeepsTheSameRows) {
  PgServer server;
  ASSERT_TRUE(server.Error().empty()) << server.Error();
  std::string error;
  ASSERT_TRUE(station::WriteStationDb(server.Target(), ThreeCameras(), error)) << error;
  ASSERT_TRUE(station::WriteStationDb(server.Target(), ThreeCameras(), error)) << error;
  EXPECT_EQ(server.Rows(kRowsQuery), kExpectedRows);
  EXPECT_EQ(server.Rows("SELECT COUNT(*) FROM runs UNION ALL SELECT COUNT(*) FROM cameras"
                        " UNION ALL SELECT version FROM schema_version"),
            (std::vector<std::string>{"2", "6", "2"}));
}

TEST(StationDb, PostgresqlWaitsEndOnInterruptOrStatementTimeoutAndItsNoticesStayOffStderr) {
  PgServer server;
  ASSERT_TRUE(server.Error().empty()) << server.Error();
  std::string error;
  ASSERT_TRUE(station::CheckStationDb(server.Target(), error)) << error;
  // The schema exists now: creating it again makes the server send NOTICE lines.
  testing::internal::CaptureStderr();
  const bool written = station::WriteStationDb(server.Target(), ThreeCameras(), error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(written) << error;

  // Another station holds the schema lock for as long as it likes.
  PGconn* holder = PQconnectdb(server.Target().c_str());
  PQclear(PQexec(holder, "SELECT pg_advisory_lock(4243520617)"));
  const auto waiting = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (server.Rows("SELECT COUNT(*) FROM pg_locks WHERE NOT granted") != std::vector<std::string>{"0"})
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  station::StoreLimits limits;
  limits.statement = std::chrono::minutes(10);
  station::CStoreInterrupt interrupt;
  auto write = std::async(std::launch::async, [&] {
    std::string why;
    station::WriteStationDb(server.Target(), ThreeCameras(), why, &interrupt, limits);
    return why;
  });
  ASSERT_TRUE(waiting());
  interrupt.Interrupt();
  ASSERT_EQ(write.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(write.get().find(": interrupted"), std::string::npos);
  // The server's statement_timeout is set from the limit.
  limits.statement = std::chrono::milliseconds(300);
  EXPECT_FALSE(station::WriteStationDb(server.Target(), ThreeCameras(), error, nullptr, limits));
  EXPECT_NE(error.find("statement timeout"), std::string::npos) << error;
  PQfinish(holder);
  EXPECT_EQ(server.Rows("SELECT COUNT(*) FROM runs"), std::vector<std::string>{"1"});
}

}  // namespace

namespace {

// The measurements of the latest run, and its cameras' units, as either store holds them.
const char kMeasurementsQuery[] =
    "SELECT c.unit, c.unit_source, c.attempt, c.marginal, m.step, m.attempt, m.name,"
    " CAST(m.value AS INTEGER), CAST(m.low AS INTEGER), CAST(m.marginal_low AS INTEGER),"
    " CAST(m.high AS INTEGER), m.outcome, m.not_measured FROM measurements m"
    " JOIN cameras c ON c.id = m.camera_id WHERE c.run_id = (SELECT MAX(id) FROM runs)"
    " ORDER BY c.position, m.attempt";
const std::vector<std::string> kExpectedMeasurements = {
    "SN1|counter|2|1|2|1|sharpness|30|40|50||fail|",
    "SN1|counter|2|1|2|2|sharpness|45|40|50||marginal|",
    kHostileInUtf8.substr(0, 10) + "|given|1|0|2|1|clipped||||2|fail|the picture could not be measured",
};

// A store as the program's first schema made it, with one run in it.
const char* const kVersion1[] = {
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
    "INSERT INTO schema_version VALUES (1)",
    "CREATE TABLE runs (id @KEY@, station TEXT NOT NULL, plan_path TEXT NOT NULL, plan_hash TEXT NOT NULL,"
    " started_at TEXT NOT NULL, seconds DOUBLE PRECISION NOT NULL, interrupted INTEGER NOT NULL,"
    " passed INTEGER NOT NULL)",
    "CREATE TABLE cameras (id @KEY@, run_id BIGINT NOT NULL REFERENCES runs(id), position INTEGER NOT NULL,"
    " port TEXT NOT NULL, device TEXT NOT NULL, adapter_serial TEXT NOT NULL, baud INTEGER NOT NULL,"
    " version TEXT NOT NULL, serial_written TEXT NOT NULL, profile_hash TEXT NOT NULL, picture TEXT NOT NULL,"
    " passed INTEGER NOT NULL, started_at TEXT NOT NULL, seconds DOUBLE PRECISION NOT NULL, width INTEGER,"
    " height INTEGER, mean_luma DOUBLE PRECISION, min_luma INTEGER, max_luma INTEGER,"
    " luma_spread DOUBLE PRECISION, clipped_black DOUBLE PRECISION, clipped_white DOUBLE PRECISION,"
    " sharpness DOUBLE PRECISION, uniform INTEGER, mean_red DOUBLE PRECISION, mean_green DOUBLE PRECISION,"
    " mean_blue DOUBLE PRECISION)",
    "CREATE TABLE steps (camera_id BIGINT NOT NULL REFERENCES cameras(id), position INTEGER NOT NULL,"
    " name TEXT NOT NULL, result TEXT NOT NULL, status INTEGER NOT NULL, message TEXT NOT NULL,"
    " log TEXT NOT NULL, seconds DOUBLE PRECISION NOT NULL)",
    "INSERT INTO runs (station, plan_path, plan_hash, started_at, seconds, interrupted, passed)"
    " VALUES ('rack-0', '/plans/line3.toml', 'ff', '2026-12-01T06:00:00Z', 1, 0, 1)",
    "INSERT INTO cameras (run_id, position, port, device, adapter_serial, baud, version, serial_written,"
    " profile_hash, picture, passed, started_at, seconds) VALUES (1, 0, 'COM3', '/dev/ttyUSB0', 'FT1',"
    " 115200, 'V2.0', 'SN001000', '', '/old.jpg', 1, '2026-12-01T06:00:00Z', 1)",
    "INSERT INTO steps VALUES (1, 0, 'capture', 'pass', 0, '', '', 0.5)",
};

std::vector<std::string> Statements(const char* const* statements, size_t count, const std::string& key) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string sql = statements[i];
    for (size_t at; (at = sql.find("@KEY@")) != std::string::npos;) sql.replace(at, 5, key);
    out.push_back(sql);
  }
  return out;
}

const char kMigratedQuery[] =
    "SELECT r.plan_name, c.unit, c.unit_source, c.attempt, s.step, s.attempt, s.result,"
    " (SELECT version FROM schema_version) FROM runs r JOIN cameras c ON c.run_id = r.id"
    " JOIN steps s ON s.camera_id = c.id WHERE r.id = 1";
const std::vector<std::string> kMigratedRows = {"line3|SN001000|given|1|0|1|pass|2"};

// Numbers handed to two stations allocating at once: every one once, none skipped.
void ExpectEachNumberOnce(const std::string& target) {
  std::vector<unsigned long long> numbers[2];
  std::string errors[2];
  std::thread stations[2];
  for (int s = 0; s < 2; ++s)
    stations[s] = std::thread([&, s] {
      for (int i = 0; i < 25; ++i) {
        unsigned long long first = 0;
        if (!station::AllocateUnitNumbers(target, "line", 1000, 2, first, errors[s])) return;
        numbers[s].push_back(first);
        numbers[s].push_back(first + 1);
      }
    });
  for (std::thread& t : stations) t.join();
  EXPECT_EQ(errors[0] + errors[1], "");
  std::vector<unsigned long long> all = numbers[0];
  all.insert(all.end(), numbers[1].begin(), numbers[1].end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 100u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], 1000 + i);
  int prior = -1;
  std::string error;
  EXPECT_TRUE(station::CountPriorAttempts(target, "line", "SN1", prior, error)) << error;
}

}  // namespace

TEST(StationDb, MeasurementsUnitsAndAttemptsAreKept) {
  const testsupport::TempFolder dir("brevant-results");
  const std::string path = dir.Slash() + "results.db";
  std::string error;
  ASSERT_TRUE(station::WriteStationDb(path, MeasuredRun(), error)) << error;
  EXPECT_EQ(SqliteRows(path, kMeasurementsQuery), kExpectedMeasurements);
  EXPECT_EQ(SqliteRows(path, "SELECT s.step, s.attempt, s.result, s.picture FROM steps s WHERE s.camera_id = 1"
                             " ORDER BY s.position"),
            (std::vector<std::string>{"0|1|pass|", "1|1|pass|", "2|1|fail|/tmp/first.jpg", "2|2|marginal|/tmp/p.jpg"}));
  int prior = 0;
  ASSERT_TRUE(station::CountPriorAttempts(path, "line", "SN1", prior, error)) << error;
  EXPECT_EQ(prior, 1);
}

TEST(StationDb, AVersion1StoreIsMigratedInPlaceOrNotAtAll) {
  const testsupport::TempFolder dir("brevant-results");
  const std::string path = dir.Slash() + "results.db";
  for (const std::string& sql : Statements(kVersion1, std::size(kVersion1), "INTEGER PRIMARY KEY"))
    SqliteRows(path, sql);
  // A table in the way of the new schema: the migration fails and leaves version 1 whole.
  const std::string broken = dir.Slash() + "broken.db";
  fs::copy_file(path, broken);
  SqliteRows(broken, "CREATE TABLE measurements (x INTEGER)");
  std::string error;
  EXPECT_FALSE(station::WriteStationDb(broken, MeasuredRun(), error));
  EXPECT_EQ(SqliteRows(broken, "SELECT version FROM schema_version UNION ALL SELECT COUNT(*) FROM runs"),
            (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(SqliteRows(broken, "SELECT plan_name FROM runs")[0].rfind("sqlite:", 0), 0u);

  ASSERT_TRUE(station::WriteStationDb(path, MeasuredRun(), error)) << error;
  EXPECT_EQ(SqliteRows(path, kMigratedQuery), kMigratedRows);
  EXPECT_EQ(SqliteRows(path, kMeasurementsQuery), kExpectedMeasurements);
  // The old unit is known to the counter's check and to its attempts.
  int prior = 0;
  ASSERT_TRUE(station::CountPriorAttempts(path, "line3", "SN001000", prior, error)) << error;
  EXPECT_EQ(prior, 1);
}

TEST(StationDb, TwoStationsSharingAFileNeverGetTheSameUnitNumber) {
  const testsupport::TempFolder dir("brevant-results");
  ExpectEachNumberOnce(dir.Slash() + "results.db");
}

TEST(StationDb, PostgresqlKeepsMeasurementsMigratesAndCountsForTwoStations) {
  PgServer server;
  ASSERT_TRUE(server.Error().empty()) << server.Error();
  std::string error;
  ASSERT_TRUE(station::WriteStationDb(server.Target(), MeasuredRun(), error)) << error;
  EXPECT_EQ(server.Rows(kMeasurementsQuery), kExpectedMeasurements);
  ExpectEachNumberOnce(server.Target());

  server.Rows("CREATE DATABASE old");
  std::string target = server.Target();
  target.replace(target.find("dbname=postgres"), 15, "dbname=old");
  PGconn* conn = PQconnectdb(target.c_str());
  for (const std::string& sql :
       Statements(kVersion1, std::size(kVersion1), "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"))
    PQclear(PQexec(conn, sql.c_str()));
  ASSERT_TRUE(station::WriteStationDb(target, MeasuredRun(), error)) << error;
  PGresult* result = PQexec(conn, kMigratedQuery);
  ASSERT_EQ(PQntuples(result), 1);
  std::string row;
  for (int c = 0; c < PQnfields(result); ++c) row += (c ? "|" : "") + std::string(PQgetvalue(result, 0, c));
  EXPECT_EQ(row, kMigratedRows[0]);
  PQclear(result);
  PQfinish(conn);
}

// The report's figures against SQL written by hand over the same store.
TEST(StationYield, TheReportAgreesWithSqlOverTheStore) {
  const testsupport::TempFolder dir("brevant-results");
  const std::string path = dir.Slash() + "results.db";
  std::string error;
  ASSERT_TRUE(WriteYieldSample(path, 300, 7, error, 60)) << error;
  station::YieldRows rows;
  ASSERT_TRUE(station::ReadYieldRows(path, {}, rows, error)) << error;
  const std::vector<station::PlanYield> plans = station::ComputeYield(rows);
  ASSERT_EQ(plans.size(), 1u);
  const station::PlanYield& p = plans[0];
  const auto one = [&](const std::string& sql) {
    const std::vector<std::string> got = SqliteRows(path, sql);
    return got.empty() ? std::string("no row") : got[0];
  };
  const std::string tests = "cameras WHERE interrupted = 0";
  EXPECT_EQ(std::to_string(p.tests), one("SELECT COUNT(*) FROM " + tests));
  EXPECT_EQ(std::to_string(p.units), one("SELECT COUNT(DISTINCT unit) FROM " + tests));
  EXPECT_EQ(std::to_string(p.retests), one("SELECT COUNT(*) - COUNT(DISTINCT unit) FROM " + tests));
  const auto passedAt = [&](const char* order) {
    return one(std::string("SELECT COUNT(*) FROM cameras c WHERE c.interrupted = 0 AND c.passed = 1 AND NOT EXISTS"
                           " (SELECT 1 FROM cameras d WHERE d.interrupted = 0 AND d.unit = c.unit AND d.attempt ") +
               order + " c.attempt)");
  };
  EXPECT_EQ(std::to_string(p.firstPassed), passedAt("<"));
  EXPECT_EQ(std::to_string(p.finalPassed), passedAt(">"));
  EXPECT_GT(p.finalPassed, p.firstPassed);
  std::vector<std::string> bySteps;
  for (const station::Count& c : p.failuresByStep) bySteps.push_back(c.name + "|" + std::to_string(c.count));
  EXPECT_EQ(bySteps, SqliteRows(path, "SELECT s.name, COUNT(*) AS n FROM steps s JOIN cameras c ON c.id = s.camera_id"
                                      " WHERE c.interrupted = 0 AND s.result = 'fail' GROUP BY s.name ORDER BY n DESC"));
  ASSERT_EQ(p.measurements.size(), 1u);
  const station::MeasurementStats& m = p.measurements[0];
  const std::string measured = " FROM measurements m JOIN cameras c ON c.id = m.camera_id WHERE c.interrupted = 0";
  EXPECT_EQ(std::to_string(m.failed), one("SELECT COUNT(*)" + measured + " AND m.outcome = 'fail'"));
  EXPECT_EQ(std::to_string(m.outsideMarginal),
            one("SELECT COUNT(*)" + measured + " AND m.value >= m.low AND m.value < m.marginal_low"));
  const std::vector<std::string> sums = SqliteRows(path, "SELECT COUNT(m.value), SUM(m.value), SUM(m.value * m.value)" + measured);
  double n = 0, sum = 0, squares = 0;
  ASSERT_EQ(std::sscanf(sums[0].c_str(), "%lf|%lf|%lf", &n, &sum, &squares), 3);
  const double mean = sum / n, sd = std::sqrt((squares - sum * sum / n) / (n - 1));
  EXPECT_EQ(m.n, static_cast<long long>(n));
  EXPECT_NEAR(*m.mean, mean, 1e-9);
  EXPECT_NEAR(*m.sd, sd, 1e-6);
  EXPECT_NEAR(*m.cpk, (mean - 40) / (3 * sd), 1e-6);
  EXPECT_FALSE(m.high);

  // --since and --plan select before anything is counted.
  ASSERT_TRUE(station::ReadYieldRows(path, {"line", "2026-12-01T06Z"}, rows, error)) << error;
  EXPECT_EQ(std::to_string(rows.tests.size()),
            one("SELECT COUNT(*) FROM " + tests + " AND started_at >= '2026-12-01T06'"));
  ASSERT_TRUE(station::ReadYieldRows(path, {"other", ""}, rows, error)) << error;
  EXPECT_TRUE(rows.tests.empty());
  EXPECT_FALSE(station::ReadYieldRows(dir.Slash() + "none.db", {}, rows, error));
  EXPECT_FALSE(fs::exists(dir.Slash() + "none.db"));
  // The page stands alone: its plots are inline, nothing is fetched.
  const std::string html = station::YieldHtml(plans, "Yield <line>");
  EXPECT_NE(html.find("<svg"), std::string::npos);
  EXPECT_EQ(html.find("src="), std::string::npos);
  EXPECT_EQ(html.find("http:"), html.find("http://www.w3.org/2000/svg"));
  EXPECT_NE(html.find("Yield &lt;line&gt;"), std::string::npos);
}
