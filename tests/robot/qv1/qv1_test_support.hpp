// Helpers shared by the QV1 robot tests: configuration, a captured log, and solvers that
// scale or fail on demand.
#pragma once

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/log_capture.hpp"
#include "velmora_core/config.hpp"
#include "velmora_qvx/robot/qv1/qv1.hpp"

namespace velmora_qvx::robot::qv1::testing {

inline void load_config(const std::string& yaml) { velmora_core::gl_config().load_string(yaml); }

// Lines logged at `level` and above while it lives, message only.
struct CapturedLog : velmora_test::LogCapture {
  explicit CapturedLog(const char* level = "DEBUG") : LogCapture(level, "%v") {}
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
};

// forward: joints = 2 × actuators (first slot) and 3 × (second); inverse undoes it. Either way
// can be made to throw.
class ScalingPair : public LinkagePair {
 public:
  bool fail_forward = false;
  bool fail_inverse = false;
  PairValues forward(const PairValues& a) const override {
    if (fail_forward) throw std::runtime_error("out of reach");
    return map(a, 2.0, 3.0);
  }
  PairValues inverse(const PairValues& j) const override {
    if (fail_inverse) throw std::runtime_error("out of reach");
    return map(j, 1.0 / 2.0, 1.0 / 3.0);
  }

 private:
  static PairValues map(PairValues v, double a, double b) {
    for (auto* p : {&v.position, &v.velocity, &v.torque}) {
      (*p)[0] *= a;
      (*p)[1] *= b;
    }
    return v;
  }
};

}  // namespace velmora_qvx::robot::qv1::testing
