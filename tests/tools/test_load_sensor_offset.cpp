/*
 * Checks the reading of absAngle.json, the writing and reading of sensor_offset.json, and the load
 * that turns the first into the second. Each test works in its own folder with HOME pointing
 * inside it, so the default source path never leads to real files. Many tests provoke a failure
 * and then check that the stored offsets kept their old bytes. The expected text and error types
 * are part of the contract, so the comparisons are exact.
 */
#include "velmora_qvx/tools/load_sensor_offset.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora_qvx::tools {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored for the exact comparisons. A file that cannot be opened
// gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first and replaces earlier content. The stream is a temporary, so the
// file is flushed and closed before the function returns.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A private home directory (HOME points at it) and working folder per test.
class SensorOffsetFiles : public testing::Test {
 protected:
  // The process id and test name keep tests that run at the same time apart. Leftovers of an
  // earlier run under the same name are removed before the folder is made.
  void SetUp() override {
    root_ =
        fs::temp_directory_path() / ("velmora_offsets_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(root_);
  }
  fs::path abs_angle() const { return root_ / "home" / kAbsAngleRelativePath; }

  // absAngle.json with every table address (angle = its last octet / 10), in reverse order, plus
  // an address and an inner member the reader must ignore.
  static nlohmann::ordered_json full_source() {
    // The ordered type writes members as inserted, so the reverse order really reaches the file. A
    // reader that simply kept the source's order would then fail the order check.
    nlohmann::ordered_json src = nlohmann::ordered_json::object();
    src["192.168.137.99"] = {{"angle", 1.0}};
    for (auto it = kSensorOffsetAddresses.rbegin(); it != kSensorOffsetAddresses.rend(); ++it) {
      const std::string a(*it);
      src[a] = {{"id", 3}, {"angle", std::stoi(a.substr(a.rfind('.') + 1)) / 10.0}};
    }
    return src;
  }

  fs::path root_;
  std::string old_home_;
};

TEST_F(SensorOffsetFiles, DictHoldsTheFifteenAddressesInTableOrder) {
  auto src = full_source();
  src["192.168.137.171"]["angle"] = 12;       // an integer stays an integer
  src["192.168.137.172"]["angle"] = nullptr;  // a null stays null
  put(abs_angle(), src.dump());

  // Called without a path, so it reads the file below the HOME set by the fixture.
  const auto dict = load_sensor_offset_dict();
  ASSERT_TRUE(dict.has_value());
  // Asserted before the loop, because the loop indexes the address table once for each entry.
  ASSERT_EQ(dict->size(), 15u);
  size_t i = 0;
  for (const auto& [address, angle] : dict->items()) {
    EXPECT_EQ(address, kSensorOffsetAddresses[i++]);
  }
  EXPECT_DOUBLE_EQ((*dict)["192.168.137.190"].get<double>(), 19.0);
  EXPECT_TRUE((*dict)["192.168.137.171"].is_number_integer());
  EXPECT_TRUE((*dict)["192.168.137.172"].is_null());
}

// The first call finds no file and the second finds one below the changed HOME, so the path cannot
// have been worked out once and kept.
TEST_F(SensorOffsetFiles, DictResolvesTheHomeDirectoryAtEachCall) {
  EXPECT_FALSE(load_sensor_offset_dict().has_value());
  put(root_ / "other" / kAbsAngleRelativePath, full_source().dump());
  ::setenv("HOME", (root_ / "other").c_str(), 1);
  EXPECT_TRUE(load_sensor_offset_dict().has_value());
}

// Three outcomes are kept apart: no value for a missing file or text that does not decode,
// out_of_range for a missing address or angle, and invalid_argument for a wrong shape or type.
TEST_F(SensorOffsetFiles, DictFailuresAreReportedNeverZero) {
  auto without_one = full_source();
  without_one.erase("192.168.137.155");
  auto without_angle = full_source();
  without_angle["192.168.137.150"].erase("angle");
  auto text_angle = full_source();
  // A number written as text is refused, not converted.
  text_angle["192.168.137.150"]["angle"] = "12.5";

  enum class Outcome { kNone, kOutOfRange, kInvalid };
  struct Case {
    const char* name;
    std::string content;
    Outcome outcome;
    const char* log;
  };
  const Case cases[] = {
      {"empty file", "", Outcome::kNone, "Error: JSONDecodeError\n"},
      {"not JSON", "{\"192.168.137.170\": ", Outcome::kNone, "Error: JSONDecodeError\n"},
      {"address missing", without_one.dump(), Outcome::kOutOfRange, ""},
      {"angle missing", without_angle.dump(), Outcome::kOutOfRange, ""},
      {"top level a list", "[1, 2]", Outcome::kInvalid, ""},
      {"entry a number", R"({"192.168.137.170": 3})", Outcome::kInvalid, ""},
      {"angle a text", text_angle.dump(), Outcome::kInvalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(abs_angle(), c.content);
    // Output is captured separately for each row. GoogleTest allows one capture at a time, so the
    // one started here must be collected before the next row starts.
    testing::internal::CaptureStdout();
    switch (c.outcome) {
      case Outcome::kNone:
        EXPECT_FALSE(load_sensor_offset_dict().has_value());
        break;
      case Outcome::kOutOfRange:
        EXPECT_THROW(load_sensor_offset_dict(), std::out_of_range);
        break;
      case Outcome::kInvalid:
        EXPECT_THROW(load_sensor_offset_dict(), std::invalid_argument);
        break;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.log), std::string::npos) << out;
  }

  // A missing file also gives no value, but with a message of its own, which tells it from text
  // that does not decode.
  fs::remove(abs_angle());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(load_sensor_offset_dict().has_value());
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "Sensor offset file not found. Please check the path!"),
            std::string::npos);

  // A folder in the file's place exists but cannot be read, so it is reported as a system error
  // and not as a missing file.
  fs::create_directories(abs_angle());  // exists, but cannot be read as a file
  EXPECT_THROW(load_sensor_offset_dict(), std::system_error);
}

// The layout every writer shares, byte for byte as Python's json.dump(indent=4) writes it.
TEST_F(SensorOffsetFiles, WrittenLayoutAndRoundTrip) {
  // The entries are not in address order, and the expected text lists them exactly as inserted.
  SensorOffsetDict offsets = SensorOffsetDict::object();
  offsets["192.168.137.170"] = 12;
  offsets["192.168.137.171"] = -3.25;
  offsets["192.168.137.172"] = 0.1;
  // This value and the next sit on either side of the switch in notation: 1e15 is written out with
  // a decimal part, while 1e16 takes an exponent. At the small end 0.0001 is written out and
  // 1.5e-05 is not.
  offsets["192.168.137.173"] = 1e15;
  offsets["192.168.137.174"] = 1e16;
  offsets["192.168.137.175"] = 1.5e-05;
  offsets["192.168.137.150"] = 0.0001;
  offsets["192.168.137.151"] = 1234567890123456.0;
  offsets["192.168.137.152"] = -0.0;
  offsets["192.168.137.153"] = nullptr;
  offsets["\xc3\xa9"] = 180.0;
  const fs::path path = root_ / "sensor_offset.json";
  write_sensor_offset_file(path, offsets);
  // The text ends at the closing brace, without a final newline.
  EXPECT_EQ(slurp(path),
            "{\n"
            "    \"192.168.137.170\": 12,\n"
            "    \"192.168.137.171\": -3.25,\n"
            "    \"192.168.137.172\": 0.1,\n"
            "    \"192.168.137.173\": 1000000000000000.0,\n"
            "    \"192.168.137.174\": 1e+16,\n"
            "    \"192.168.137.175\": 1.5e-05,\n"
            "    \"192.168.137.150\": 0.0001,\n"
            "    \"192.168.137.151\": 1234567890123456.0,\n"
            "    \"192.168.137.152\": -0.0,\n"
            "    \"192.168.137.153\": null,\n"
            "    \"\\u00e9\": 180.0\n"
            "}");
  const auto back = read_sensor_offset_file(path);
  EXPECT_EQ(back, offsets);
  // Needs its own check, since the JSON library treats 12 and 12.0 as equal and the comparison
  // above would not see an integer turned into a real.
  EXPECT_TRUE(back["192.168.137.170"].is_number_integer());
}

TEST_F(SensorOffsetFiles, LoadWritesSeventeenLinesOfTheFifteenAngles) {
  put(abs_angle(), full_source().dump());
  const fs::path target = root_ / "sensor_offset.json";
  testing::internal::CaptureStdout();
  load_sensor_offset(abs_angle(), target);
  const std::string log = testing::internal::GetCapturedStdout();
  // The third text shows 170 as the first entry although the source lists it last: the target
  // follows the table's order.
  for (const char* line :
       {"Loading origin sensor offset file at path: ", "Origin sensor offset loaded: {\n    \"",
        "Target sensor offset updated: {\n    \"192.168.137.170\": 17.0,",
        "Saving target sensor offset file at path: "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  const std::string text = slurp(target);
  // Seventeen lines are an opening brace, fifteen entries and a closing brace. With no newline
  // after the last, that makes 16 newline characters.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
  EXPECT_EQ(text.back(), '}');
  // Both routes from the same source must agree: the file that the load wrote and the offsets read
  // directly.
  EXPECT_EQ(read_sensor_offset_file(target), *load_sensor_offset_dict(abs_angle()));
}

TEST_F(SensorOffsetFiles, LoadFailuresLeaveTheStoredCalibrationUntouched) {
  const fs::path target = root_ / "sensor_offset.json";
  const std::string stored = "{\n    \"192.168.137.170\": 1.5\n}";
  auto without_one = full_source();
  without_one.erase("192.168.137.192");
  struct Case {
    const char* name;
    // A plain pointer, so that no file at all can be told from a file with some content.
    const char* content;  // nullptr: no source file
  };
  // Named so that it outlives the table, which keeps only the pointer from c_str().
  const std::string incomplete = without_one.dump();
  const Case cases[] = {
      {"missing source", nullptr}, {"empty source", ""}, {"address missing", incomplete.c_str()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the same stored offsets, so damage done by one row cannot hide in the
    // next.
    put(target, stored);
    fs::remove(abs_angle());
    if (c.content != nullptr) put(abs_angle(), c.content);
    testing::internal::CaptureStdout();
    // A missing source makes the load return normally, while a source that is present but unusable
    // throws. Neither may touch the target.
    if (c.content == nullptr) {
      EXPECT_NO_THROW(load_sensor_offset(abs_angle(), target));
    } else {
      EXPECT_ANY_THROW(load_sensor_offset(abs_angle(), target));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(slurp(target), stored);
  }
}

// The old calibration is replaced, never truncated in place: a reader holding the old file sees
// it whole, and a write that cannot complete leaves it as it was.
TEST_F(SensorOffsetFiles, WriteReplacesAtomically) {
  const fs::path target = root_ / "sensor_offset.json";
  const std::string stored = "{\n    \"192.168.137.170\": 1.5\n}";
  put(target, stored);
  // Opened before the write, this descriptor stays tied to the old file even after its name points
  // to a new one.
  const int old_fd = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);

  SensorOffsetDict offsets = {{"192.168.137.170", 2.5}, {"192.168.137.171", 3}};
  write_sensor_offset_file(target, offsets);
  char buf[128] = {};
  // Reads from the start of the old file. Had the writer truncated and refilled it in place, the
  // new bytes would appear here.
  const ssize_t n = ::pread(old_fd, buf, sizeof buf, 0);
  ::close(old_fd);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), stored);
  EXPECT_EQ(read_sensor_offset_file(target), offsets);

  const std::string now = slurp(target);
  // Two writes that cannot complete: one holds a value that is no number, the other names a folder
  // that does not exist. The target must come through both unchanged.
  EXPECT_THROW(write_sensor_offset_file(target, {{"192.168.137.170", "not a number"}}),
               std::invalid_argument);
  EXPECT_THROW(write_sensor_offset_file(root_ / "no_such_folder" / "sensor_offset.json", offsets),
               std::system_error);
  EXPECT_EQ(slurp(target), now);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 2u);  // home and the offsets file: no temporary left behind
}

// A write killed between its temporary file and the rename leaves the temporary behind; the
// next write removes those of processes that are gone, and nothing else.
TEST_F(SensorOffsetFiles, WriteRemovesTemporariesThatKilledWritesLeft) {
  // A child that exits at once supplies a process id that is known to have ended.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  // _exit skips the exit handlers and stream flushing inherited from the test program, which would
  // otherwise run a second time in the child.
  if (gone == 0) ::_exit(0);
  // Collecting the child matters: until then it stays in the process table and its id would still
  // count as existing.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone);
  const std::string own = std::to_string(::getpid());
  const fs::path target = root_ / "sensor_offset.json";
  const std::vector<std::string> stale{"sensor_offset.json.tmp." + dead + ".0",
                                       "sensor_offset.json.tmp." + dead + ".17"};
  // Each name breaks one condition for removal: the target's own name, then .tmp., the id of an
  // ended process, a dot and a number. Process 1 stands for a writer that still runs.
  const std::vector<std::string> kept{
      "sensor_offset.json.tmp." + own + ".99",  // this process's own, maybe being written
      "sensor_offset.json.tmp.1.0",             // a writer that still runs
      "other.json.tmp." + dead + ".0",          // another file's
      "sensor_offset.json.tmp." + dead + ".x",  // not a temporary of the writer
      "sensor_offset.json.tmp." + dead,
  };
  for (const auto& name : stale) put(root_ / name, "{");
  for (const auto& name : kept) put(root_ / name, "{");

  // One ordinary write does the cleaning; there is no separate call for it.
  write_sensor_offset_file(target, {{"192.168.137.170", 2.5}});
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(root_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(root_ / name)) << name;
  EXPECT_EQ(read_sensor_offset_file(target), (SensorOffsetDict{{"192.168.137.170", 2.5}}));
}

TEST_F(SensorOffsetFiles, ReadRefusesMissingAndMalformedFiles) {
  const fs::path path = root_ / "sensor_offset.json";
  // The stored file must exist, so its absence is an error here, whereas load_sensor_offset_dict
  // answers a missing source with no value.
  EXPECT_THROW(read_sensor_offset_file(path), std::system_error);
  put(path, "");
  EXPECT_THROW(read_sensor_offset_file(path), nlohmann::json::parse_error);
  put(path, "[1.5]");
  EXPECT_THROW(read_sensor_offset_file(path), std::invalid_argument);
  // This is the nested layout of absAngle.json. The stored file maps an address straight to a
  // number, so the two layouts cannot be mixed up.
  put(path, R"({"192.168.137.170": {"angle": 1.5}})");
  EXPECT_THROW(read_sensor_offset_file(path), std::invalid_argument);
  // 1e400 is no double: a bad value, not a decoding error.
  put(path, R"({"192.168.137.170": 1e400})");
  EXPECT_THROW(read_sensor_offset_file(path), std::invalid_argument);
}

// An untrusted source is checked before anything of it is printed or walked: nesting beyond any
// offset file's, or a top level that is not an object of objects, fails at once.
TEST_F(SensorOffsetFiles, LoadChecksTheSourcesShapeBeforePrintingIt) {
  const fs::path target = root_ / "sensor_offset.json";
  // Well-formed JSON, but its 100 nested lists go past the limit of 64, so only the depth check
  // can refuse it.
  const std::string deep_valid = "{\"a\": " + std::string(100, '[') + std::string(100, ']') + "}";
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // after "<source path>: "
  };
  const Case cases[] = {
      {"200 KB of brackets", std::string(200000, '['), "JSON nested deeper than 64 levels"},
      {"deep but valid", deep_valid, "JSON nested deeper than 64 levels"},
      {"a list", "[1.5, 2.5]", "sensor offset source is not a JSON object"},
      {"an object of numbers", R"({"192.168.137.170": 17.0})",
       "sensor offset entry of 192.168.137.170 is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(abs_angle(), c.content);
    testing::internal::CaptureStdout();
    try {
      load_sensor_offset(abs_angle(), target);
      // ADD_FAILURE lets the test go on, so the capture is still collected below; FAIL would
      // return and leave it open for the next row.
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), abs_angle().string() + ": " + c.error);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    // The line that prints the source must be absent, which shows that the shape was checked
    // first.
    EXPECT_EQ(log.find("Origin sensor offset loaded"), std::string::npos);
    EXPECT_FALSE(fs::exists(target));
  }
  // The stored file is read with the same bound.
  put(target, "{\"192.168.137.170\": " + std::string(70, '[') + std::string(70, ']') + "}");
  // 70 nested lists are above the limit of 64 as well, and here the brackets are closed.
  EXPECT_THROW(read_sensor_offset_file(target), std::invalid_argument);
}

// Replacing the calibration keeps what the user set on it: its permission bits, and a symbolic
// link stays a link to the file that is rewritten. A link that points nowhere is refused.
TEST_F(SensorOffsetFiles, WriteKeepsTheModeAndWritesThroughALink) {
  const SensorOffsetDict offsets = {{"192.168.137.170", 2.5}};
  const fs::path target = root_ / "sensor_offset.json";
  put(target, "{}");
  // Owner read and write only. A replacement made as a new file would get default permissions, so
  // the writer has to carry these bits over.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  write_sensor_offset_file(target, offsets);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_sensor_offset_file(target), offsets);

  const fs::path stored = root_ / "calibration" / "offsets.json";
  put(stored, "{}");
  const fs::path link = root_ / "linked.json";
  fs::create_symlink(stored, link);
  write_sensor_offset_file(link, offsets);
  // Renaming a new file onto the link itself would replace the link with a regular file and leave
  // the linked one outdated.
  EXPECT_TRUE(fs::is_symlink(link));
  // Read through the real path, to show that the new offsets reached the file behind the link.
  EXPECT_EQ(read_sensor_offset_file(stored), offsets);

  const fs::path dangling = root_ / "dangling.json";
  fs::create_symlink(root_ / "nowhere" / "offsets.json", dangling);
  // The refusal must leave everything as it was: the link is still there and the folder it names
  // has not been created.
  EXPECT_THROW(write_sensor_offset_file(dangling, offsets), std::system_error);
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

}  // namespace
}  // namespace velmora_qvx::tools
