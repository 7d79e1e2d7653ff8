// The hand library's result codes and logger are the framework's: the clients return only
// SUCCESS and FAIL, with the framework's numbers, and write through its one logger.
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "velmora_qvx/actuator/zd_kvr_logger.hpp"
#include "velmora_qvx/actuator/zd_kvr_predefine.hpp"

namespace velmora_qvx::actuator {
namespace {

static_assert(std::is_same_v<FunctionResult, velmora_core::FunctionResult>);
static_assert(std::is_same_v<Logger, velmora_core::Logger>);

TEST(HandLibraryNames, ResultCodesHaveTheFrameworksNumbers) {
  const struct {
    FunctionResult code;
    int value;
  } cases[] = {{FunctionResult::SUCCESS, 0}, {FunctionResult::FAIL, -1}};
  for (const auto& c : cases) EXPECT_EQ(static_cast<int>(c.code), c.value);
}

TEST(HandLibraryNames, LoggerIsOneInstanceAndWritesEmptyAndNumericMessages) {
  EXPECT_EQ(&Logger::instance(), &Logger::instance());
  velmora_test::LogCapture log("TRACE", "%v");
  Logger::instance().print_error("");
  Logger::instance().print_warning(42);
  Logger::instance().print_info(1.5);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"", "42", "1.5"}));
}

}  // namespace
}  // namespace velmora_qvx::actuator
