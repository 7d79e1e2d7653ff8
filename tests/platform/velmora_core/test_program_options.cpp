#include "velmora_core/program_options.hpp"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_core {
namespace {

// A command line the way programs declare theirs: a required option with a value, a number, a
// flag and a subcommand with its own option. --help ends it with 0; every kind of wrong
// argument with 2, the programs' status for it, whatever the parser's own code for that kind.
TEST(ProgramOptions, HelpEndsWithZeroAndEveryWrongArgumentWithTwo) {
  struct Case {
    std::vector<const char*> args;
    std::optional<int> status;  // none: the program goes on
  };
  const Case cases[] = {
      {{"--config", "a.yaml"}, std::nullopt},
      {{"--config", "a.yaml", "--count", "3", "--fast", "run", "--key", "k"}, std::nullopt},
      {{"--help"}, 0},
      {{"run", "--help"}, 0},
      {{"--config", "a.yaml", "--no-such-option"}, 2},  // not expected
      {{}, 2},                                          // a required option missing
      {{"--config", "a.yaml", "--count", "three"}, 2},  // not a number
      {{"--config", "a.yaml", "--count", "-1"}, 2},     // refused by its check
      {{"--config"}, 2},                                // no value
      {{"--config", "a.yaml", "run", "--key"}, 2},      // a subcommand's option without one
  };
  for (const Case& c : cases) {
    std::string text;
    for (const char* a : c.args) text += std::string(" ") + a;
    SCOPED_TRACE(text);
    ProgramOptions app{"test program", "test-program"};
    std::string config, key;
    int count = 0;
    bool fast = false;
    app.add_option("--config", config)->required();
    app.add_option("--count", count)->check(non_negative_number());
    app.add_flag("--fast", fast);
    app.add_subcommand("run", "runs")->add_option("--key", key);
    std::vector<const char*> argv{"test-program"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    const auto status = app.parse_or_exit(static_cast<int>(argv.size()), argv.data(), out, err);
    EXPECT_EQ(status, c.status);
    if (c.status == 0) {
      EXPECT_NE(out.str().find("Usage:"), std::string::npos) << out.str();
    }
    if (c.status == 2) {
      EXPECT_NE(err.str(), "");
      EXPECT_EQ(out.str(), "");
    }
  }
}

}  // namespace
}  // namespace velmora_core
