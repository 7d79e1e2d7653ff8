/*
 * Runs the shared demonstration with a factory that builds the QV1 model at 50 Hz; an exception
 * that reaches main is printed and becomes status 1.
 */
#include <exception>
#include <iostream>

#include "velmora_qvx/end_effector/end_effector_demo.hpp"
#include "velmora_qvx/end_effector/qv1/zd_end_effector_qv1.hpp"

int main(int argc, char** argv) {
  using velmora_qvx::end_effector::qv1::EndEffectorQV1;
  try {
    return velmora_qvx::end_effector::end_effector_demo_main(
        argc, argv, "EndEffectorQV1", [](const std::string& urdf_path) {
          return std::make_unique<EndEffectorQV1>("T2", urdf_path, 50);
        });
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
