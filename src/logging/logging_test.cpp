/*
 * Tests logging from the hourly files up to the finished record. The rotation tests give the
 * writer a clock they control and inspect a temporary directory: which files exist, what they
 * contain and which descriptors are open. The Init test runs the whole path, from Info() to lines
 * parsed back from disk. The FormatRecord and Console tests pass their own Config and check the
 * returned text, so they do not depend on what Init installed.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "logging/console_sink.h"
#include "logging/log.h"
#include "logging/rotation_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

using namespace std::string_literals;

// File names carry the local hour, so test times are built as local time and the expected names
// hold in every time zone. The C library counts years from 1900 and months from 0, and tm_isdst of
// -1 lets it work out daylight saving itself.
Clock::time_point localTime(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How many of this process's descriptors refer to p.
int openCount(const fs::path& p) {
  int n = 0;
  // The links under /proc/self/fd show resolved paths, so p must be resolved too before the two
  // can be compared.
  auto want = fs::weakly_canonical(p);
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor whose link cannot be read is skipped instead of ending the test with an
    // exception.
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target == want) n++;
  }
  return n;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a constant string.
    char tmpl[] = "/tmp/varnell-log-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using RotationWriterTest = TempDir;

TEST_F(RotationWriterTest, OneFilePerLocalHourAndTheOldFileIsClosed) {
  auto now = localTime(2024, 6, 26, 9, 15);
  // The clock captures now by reference, so assigning to now later moves the writer's time without
  // waiting.
  logging::RotationWriter w(dir_.string(), [&] { return now; });
  ASSERT_TRUE(w.Write("a\n").ok());
  now = localTime(2024, 6, 26, 9, 59);
  ASSERT_TRUE(w.Write("b\n").ok());
  auto nine = dir_ / "6_26_9_service_proxy.log";
  EXPECT_EQ(slurp(nine), "a\nb\n");
  // Two writes within the hour share one descriptor; the file is not opened again for each record.
  EXPECT_EQ(openCount(nine), 1);

  now = localTime(2024, 6, 26, 10, 0);
  ASSERT_TRUE(w.Write("c\n").ok());
  EXPECT_EQ(slurp(dir_ / "6_26_10_service_proxy.log"), "c\n");
  EXPECT_EQ(openCount(nine), 0) << "the previous hour's file stays open";

  // Close, then the same hour appends to the same file; a year later too.
  w.Close();
  EXPECT_EQ(openCount(dir_ / "6_26_10_service_proxy.log"), 0);
  ASSERT_TRUE(w.Write("d\n").ok());
  // The name holds month, day and hour but no year, so this write goes to the file of the year
  // before.
  now = localTime(2025, 6, 26, 10, 30);
  ASSERT_TRUE(w.Write("e\n").ok());
  EXPECT_EQ(slurp(dir_ / "6_26_10_service_proxy.log"), "c\nd\ne\n");
}

// Files with a last write `age` before the writer's clock and `size` bytes.
struct PlantedLog {
  std::string name;
  std::chrono::hours age;
  size_t size;
};

void plant(const fs::path& dir, const std::vector<PlantedLog>& files, std::chrono::system_clock::time_point now) {
  for (const auto& f : files) {
    std::ofstream(dir / f.name) << std::string(f.size, 'x');
    // The age is set against the test's clock, not the real one, because the writer under test
    // compares file times with the clock it is given.
    fs::last_write_time(dir / f.name, std::chrono::file_clock::from_sys(now - f.age));
  }
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(RotationWriterTest, RetentionDeletesOldFilesThenTheOldestOverTheBudget) {
  using std::chrono::hours;
  auto now = localTime(2024, 6, 26, 9, 15);
  const std::vector<PlantedLog> files = {
      {"6_10_1_service_proxy.log", hours(24 * 16), 10},  // older than a week
      {"6_19_8_service_proxy.log", hours(24 * 7 + 1), 10},
      {"6_19_10_service_proxy.log", hours(24 * 7 - 1), 300},
      {"6_25_9_service_proxy.log", hours(24), 300},
      {"6_26_8_service_proxy.log", hours(1), 300},
      {"notes.txt", hours(24 * 30), 10},                   // not ours: never touched
      {"6_1_1_service_proxy.log.bak", hours(24 * 30), 10},
      {"123_1_1_service_proxy.log", hours(24 * 30), 10},
  };
  // A limit of zero is off. With a week's limit the files of 16 days and of a week plus one hour
  // go, and the one an hour short of a week stays. The remaining 900 bytes exceed 700, so the
  // oldest 300 go and 600 fit. By size alone the total is 920: dropping 10, 10 and 300 leaves 600,
  // still over 599, so one more goes and 300 remain.
  struct Case {
    const char* what;
    logging::Retention retention;
    std::vector<std::string> left;  // besides the three files that are not ours
  } cases[] = {
      {"age only", {hours(24 * 7), 0},
       {"6_19_10_service_proxy.log", "6_25_9_service_proxy.log", "6_26_8_service_proxy.log"}},
      {"age, then size oldest first", {hours(24 * 7), 700},
       {"6_25_9_service_proxy.log", "6_26_8_service_proxy.log"}},
      {"size alone", {hours(0), 599}, {"6_26_8_service_proxy.log"}},
      {"nothing", {hours(0), 0},
       {"6_10_1_service_proxy.log", "6_19_10_service_proxy.log", "6_19_8_service_proxy.log",
        "6_25_9_service_proxy.log", "6_26_8_service_proxy.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    plant(dir_, files, now);
    logging::RotationWriter w(dir_.string(), [&] { return now; });
    w.SetRetention(c.retention);
    ASSERT_TRUE(w.Write("a\n").ok());  // the start: the first file of the run is opened
    auto want = c.left;
    // Expected in every case: the three names that do not match the log file pattern, and the file
    // for nine o'clock that the write above has just created.
    for (auto other : {"123_1_1_service_proxy.log", "6_1_1_service_proxy.log.bak", "6_26_9_service_proxy.log",
                       "notes.txt"}) {
      want.push_back(other);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(namesIn(dir_), want);
  }

  // Every new hour prunes again; the file being written is never deleted,
  // however large.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  logging::RotationWriter w(dir_.string(), [&] { return now; });
  w.SetRetention(logging::Retention{hours(24 * 7), 100});
  // The file exceeds the 100-byte budget by itself but is the one being written, so it stays.
  ASSERT_TRUE(w.Write(std::string(500, 'y')).ok());
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"6_26_9_service_proxy.log"}));
  // At ten the nine o'clock file is no longer current. Its last write time comes from the real
  // clock, later than the test's 2024, so the size budget removes it and not its age.
  now = localTime(2024, 6, 26, 10, 0);
  ASSERT_TRUE(w.Write("b\n").ok());
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"6_26_10_service_proxy.log"}));
}

TEST_F(RotationWriterTest, PathIsJoinedAndCleaned) {
  auto t = localTime(2024, 1, 5, 0, 1);
  // Month, day and hour are written without leading zeros, and midnight is hour 0.
  EXPECT_EQ(logging::RotationWriter("./logs").PathFor(t), "logs/1_5_0_service_proxy.log");
  EXPECT_EQ(logging::RotationWriter("/var//x/./y/").PathFor(t), "/var/x/y/1_5_0_service_proxy.log");
}

TEST_F(RotationWriterTest, MetricsRecordsNeverReachTheFile) {
  logging::RotationWriter w(dir_.string());
  std::string rec = R"({"level":"info","up":1,"message":"metrics"})"
                    "\n";
  auto r = w.WriteLevel(logging::Level::Info, rec);
  ASSERT_TRUE(r.ok());
  // The filtered record is reported as fully written, so a caller cannot mistake it for a short
  // write.
  EXPECT_EQ(*r, rec.size());
  EXPECT_TRUE(fs::is_empty(dir_)) << "a filtered record must not even open the file";
  // An ordinary record does create a file, which shows that the filter kept the directory empty
  // and not a writer that fails.
  ASSERT_TRUE(w.WriteLevel(logging::Level::Info, "{\"message\":\"other\"}\n").ok());
  EXPECT_FALSE(fs::is_empty(dir_));
}

TEST_F(RotationWriterTest, AnUnusableDirectoryFailsEachWriteUntilItIsFixed) {
  auto logs = dir_ / "logs";
  // A regular file in place of the directory makes the open fail for every user, even root, which
  // a permission bit would not.
  std::ofstream(logs) << "a file where the directory should be";
  logging::RotationWriter w(logs.string());
  auto r = w.Write("x\n");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("open "), std::string::npos);
  EXPECT_TRUE(r.error().HasStack());

  fs::remove(logs);
  fs::create_directory(logs);
  ASSERT_TRUE(w.Write("y\n").ok()) << "the next record must try again";
}

TEST_F(RotationWriterTest, AFailingFileIsReportedOnceUntilItWorksAgain) {
  auto logs = dir_ / "logs";
  std::ofstream(logs) << "a file where the directory should be";
  logging::RotationWriter w(logs.string());
  logging::RotationSink sink(w);
  auto complaints = [](const std::string& err) {
    size_t n = 0;
    // Stepping one character past each match lets find move on to the next one.
    for (size_t at = 0; (at = err.find("could not write record", at)) != std::string::npos; ++at) n++;
    return n;
  };
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; i++) sink.WriteLevel(logging::Level::Info, "{}\n");
  EXPECT_EQ(complaints(::testing::internal::GetCapturedStderr()), 1u);

  fs::remove(logs);
  fs::create_directory(logs);
  ::testing::internal::CaptureStderr();
  // A successful write prints nothing and ends the failing state, so the next failure counts as
  // new.
  sink.WriteLevel(logging::Level::Info, "{}\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  fs::remove_all(logs);
  std::ofstream(logs) << "broken again";
  // Without this the writer would keep its open descriptor, and Linux lets writes to a deleted
  // file succeed, so no failure would be seen.
  w.Close();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; i++) sink.WriteLevel(logging::Level::Info, "{}\n");
  EXPECT_EQ(complaints(::testing::internal::GetCapturedStderr()), 1u) << "a new failure is told again";
}

// The elevated child writes into the user's directory: nothing planted at the
// file's name may redirect the write or the permission change.
TEST_F(RotationWriterTest, PlantedLinksAndSpecialFilesAreRefused) {
  auto now = localTime(2024, 6, 26, 9, 0);
  auto name = dir_ / "6_26_9_service_proxy.log";
  auto victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    const char* what;
    // Returns nothing because ASSERT_EQ can only be used in a void function; a failure there
    // leaves the lambda, not the whole test.
    std::function<void()> plant;
  } cases[] = {
      {"symbolic link", [&] { fs::create_symlink(victim, name); }},
      {"hard link", [&] { fs::create_hard_link(victim, name); }},
      {"fifo", [&] { ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); }},
      {"directory", [&] { fs::create_directory(name); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the entry left by the previous case. For a symbolic link this deletes the link
    // itself and leaves victim in place.
    fs::remove_all(name);
    c.plant();
    // A new writer for each case has no file open yet, so its write has to open the name.
    logging::RotationWriter w(dir_.string(), [&] { return now; });
    auto r = w.Write("planted\n");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(RotationWriterTest, PermissionsAreSetOnTheOpenedFile) {
  auto now = localTime(2024, 6, 26, 9, 0);
  auto old = umask(077);
  logging::RotationWriter w(dir_.string(), [&] { return now; });
  ASSERT_TRUE(w.Write("x\n").ok());
  umask(old);
  auto name = dir_ / "6_26_9_service_proxy.log";
  struct stat st {};
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // An existing file is reset on each open.
  w.Close();
  ASSERT_EQ(chmod(name.c_str(), 0600), 0);
  ASSERT_TRUE(w.Write("y\n").ok());
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// Each line must be valid JSON, since parse throws on anything else. Records within one file keep
// the order they were written in; files come in directory order.
std::vector<logging::Json> records(const fs::path& dir) {
  std::vector<logging::Json> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::istringstream in(slurp(e.path()));
    for (std::string line; std::getline(in, line);) out.push_back(logging::Json::parse(line));
  }
  return out;
}

// Json is the ordered variant, so the names come back in the order they have in the text.
std::vector<std::string> keys(const logging::Json& rec) {
  std::vector<std::string> k;
  for (const auto& [key, v] : rec.items()) k.push_back(key);
  return k;
}

using InitTest = TempDir;

TEST_F(InitTest, RecordsCarryTheFixedMembersInOrder) {
  // Registered before Init, which reads the provider only once and copies the values into the
  // context.
  logging::SetDeviceInfoProvider([] {
    return std::optional<logging::DeviceInfo>(
        logging::DeviceInfo{"h1", "d1", "pc", "windows", "Windows 11", "10.0"});
  });
  auto logs = dir_ / "a" / "b";
  // Neither directory exists yet, so Init has to create both. The "plugin" mode leaves out the
  // console sink, so nothing is printed to standard output.
  logging::Init(logs.string(), "plugin");

  logging::Info().Str("port", "10800").Msg("initialized");
  logging::Debug().Msg("debug is below the threshold");
  logging::Error()
      .Err(errors::Error::Wrap(errors::Error::New("boom"), "failed"))
      .Msg("failed to get destinations");
  logging::Info().Msg("metrics");
  std::clog << "from a library" << std::endl;
  logging::Close();

  auto recs = records(logs);
  // Six records are attempted and three arrive: debug is below the info threshold, the "metrics"
  // message is filtered out by the file writer, and the std::clog line counts as a record.
  ASSERT_EQ(recs.size(), 3u);
  const std::vector<std::string> fixed = {"mode",         "version",        "traceId",
                                          "deviceHostId", "deviceDeviceId", "deviceHostname",
                                          "deviceOsType", "deviceOsName",   "deviceOsVersion"};
  // Puts the nine context members between what comes before them, the level if there is one, and
  // the fields and closing members after them.
  auto expect = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), fixed.begin(), fixed.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  EXPECT_EQ(keys(recs[0]), expect({"level"}, {"port", "time", "caller", "message"}));
  EXPECT_EQ(recs[0]["mode"], "plugin");
  EXPECT_EQ(recs[0]["deviceHostname"], "pc");
  EXPECT_EQ(recs[0]["deviceOsVersion"], "10.0");
  EXPECT_TRUE(std::regex_match(recs[0]["traceId"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  // The source path is cut to its last directory and file name; the line number is left out so
  // that edits to the test do not break it.
  EXPECT_EQ(recs[0]["caller"].get<std::string>().rfind("logging/logging_test.cpp:", 0), 0u);

  EXPECT_EQ(keys(recs[1]), expect({"level"}, {"stack", "error", "time", "caller", "message"}));
  EXPECT_EQ(recs[1]["error"], "failed: boom");
  ASSERT_EQ(recs[1]["stack"].size(), 2u);
  EXPECT_EQ(keys(recs[1]["stack"][0]), (std::vector<std::string>{"func", "line", "source"}));
  EXPECT_TRUE(recs[1]["stack"][0]["line"].is_string());

  EXPECT_EQ(keys(recs[2]), expect({}, {"time", "caller", "message"})) << "clog lines have no level";
  EXPECT_EQ(recs[2]["message"], "from a library");
}

// Fields named like the fixed members keep both texts.
TEST(FormatRecord, CallerFieldsNeverReplaceTheFixedMembers) {
  logging::Config cfg;
  // Six names clash with members the record writes itself; "type" does not and must pass through
  // without a prefix.
  logging::Json fields = {{"message", "user text"}, {"time", "t"}, {"caller", "c"}, {"level", "l"},
                          {"error", "e"}, {"stack", "s"}, {"type", "critical"}};
  auto rec = logging::Json::parse(logging::FormatRecord(cfg, logging::Level::Warn, fields, errors::Error::New("boom"),
                                                        std::chrono::system_clock::now(),
                                                        std::source_location::current(), "shown"));
  EXPECT_EQ(rec["message"], "shown");
  EXPECT_EQ(rec["level"], "warn");
  EXPECT_EQ(rec["error"], "boom");
  EXPECT_EQ(rec["type"], "critical");
  // The caller's six values must survive under the prefixed names, next to the record's own values
  // checked above.
  for (const char* k : {"message", "time", "caller", "level", "error", "stack"}) {
    EXPECT_EQ(rec["field."s + k], fields[k]) << k;
  }
  // Without an attached error, "error" and "stack" are plain fields.
  rec = logging::Json::parse(logging::FormatRecord(cfg, logging::Level::Info, {{"error", "e"}}, {},
                                                   std::chrono::system_clock::now(),
                                                   std::source_location::current(), "m"));
  EXPECT_EQ(rec["error"], "e");
}

TEST(TraceId, SixteenHexDigitsThatDifferBetweenDraws) {
  auto a = logging::NewTraceId();
  // The generator is seeded from the clocks, so a short pause makes sure that the two seeds
  // differ.
  std::this_thread::sleep_for(std::chrono::microseconds(10));
  auto b = logging::NewTraceId();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{16}")));
  // Clearing the top bit makes 7fffffffffffffff the largest value, so the first digit cannot
  // exceed 7.
  EXPECT_LE(a[0], '7') << "the number is non-negative in 64 bits";
  EXPECT_NE(a, b);
}

TEST(Console, WholeSecondsLevelMessageAndFields) {
  logging::Config cfg;
  cfg.context["mode"] = "standalone";
  auto t = Clock::now();
  // Plain makes an error without a stack, so the record has only "error" to show after the field.
  auto rec = logging::FormatRecord(cfg, logging::Level::Error, logging::Json{{"port", 10800}},
                                   errors::Error::Plain("refused"), t, std::source_location::current(),
                                   "failed to dial");
  auto line = logging::RenderConsole(rec, false);
  // The pattern has no place for a fraction, so the console must drop the nanoseconds that the
  // record's time may carry. Context, field and error follow the message in record order.
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) ERR logging/logging_test\.cpp:\d+ > )"
                 R"(failed to dial mode=standalone port=10800 error=refused\n)")))
      << line;
  // The same record with colour on must contain the start of a terminal escape sequence.
  auto colored = logging::RenderConsole(rec, true);
  EXPECT_NE(colored.find("\x1b["), std::string::npos);
}

}  // namespace
