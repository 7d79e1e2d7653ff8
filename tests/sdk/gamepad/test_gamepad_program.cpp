// velmora-qvx-gamepad as an operator runs it: help, a wrong option, and no gamepad to read.
#include <gtest/gtest.h>

#include "support/child_process.hpp"

namespace {

using velmora_test::ChildProcess;
using namespace std::chrono_literals;

// Runs the built program three times and tells the outcomes apart by exit status: 0 after help, 2
// for a wrong option, 1 when the gamepad cannot be opened.
TEST(GamepadProgram, HelpUsageAndMissingPad) {
  {
    ChildProcess help(VELMORA_GAMEPAD_EXE, {"--help"});
    EXPECT_EQ(help.wait(10s), 0);
    EXPECT_NE(help.out().find("--device"), std::string::npos);
  }
  {
    // One letter longer than the real option, so a near match must be refused and named in the
    // message.
    ChildProcess wrong(VELMORA_GAMEPAD_EXE, {"--devices", "x"});
    EXPECT_EQ(wrong.wait(10s), 2);
    EXPECT_NE(wrong.err().find("--devices"), std::string::npos);
  }
  {
    // A path that does not exist fails the same way on a machine with or without a gamepad.
    ChildProcess missing(VELMORA_GAMEPAD_EXE, {"--device", "/nonexistent/event7"});
    EXPECT_EQ(missing.wait(10s), 1);
    EXPECT_NE(missing.err().find("velmora-qvx-gamepad: Cannot open gamepad /nonexistent/event7: "
                                 "No such file or directory"),
              std::string::npos)
        << missing.err();
  }
}

}  // namespace
