// Prints the version of every third-party library the build links, once, so a CI log shows
// exactly what a run was made with. Each version comes from the narrowest header that holds it:
// the libraries' whole headers would cost this one file seconds of compile time for nothing.
#include <fmt/core.h>
#include <mujoco/mujoco.h>
#include <spdlog/version.h>
#include <torch/version.h>
#include <zmq.h>
#include <CLI/Version.hpp>
#include <Eigen/Core>

#include <msgpack/version.hpp>
#include <nlohmann/json_fwd.hpp>
#include <pinocchio/config.hpp>

#include "velmora_core/program_options.hpp"

#ifdef VELMORA_HAVE_FFI
#include "velmora_ffi/ruckig.hpp"
#include "velmora_ffi/zenoh.hpp"
#endif

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{
      "Prints the version of every third-party library the build links", "velmora-versions"};
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  fmt::print("dependency versions:\n");
  fmt::print("  eigen            {}.{}.{}\n", EIGEN_WORLD_VERSION, EIGEN_MAJOR_VERSION,
             EIGEN_MINOR_VERSION);
  fmt::print("  pinocchio        {}\n", PINOCCHIO_VERSION);
  fmt::print("  eiquadprog       (cmeel wheel, see deps/requirements.txt)\n");
  fmt::print("  libtorch         {}\n", TORCH_VERSION);
  fmt::print("  mujoco           {}\n", mj_versionString());
  fmt::print("  msgpack-cxx      {}\n", msgpack_version());
  fmt::print("  yaml-cpp         (Debian libyaml-cpp-dev)\n");
  fmt::print("  spdlog           {}.{}.{}\n", SPDLOG_VER_MAJOR, SPDLOG_VER_MINOR, SPDLOG_VER_PATCH);
  fmt::print("  fmt              {}.{}.{}\n", FMT_VERSION / 10000, FMT_VERSION / 100 % 100,
             FMT_VERSION % 100);
  fmt::print("  CLI11            {}\n", CLI11_VERSION);
  fmt::print("  nlohmann-json    {}.{}.{}\n", NLOHMANN_JSON_VERSION_MAJOR,
             NLOHMANN_JSON_VERSION_MINOR, NLOHMANN_JSON_VERSION_PATCH);
  int zmq_major = 0, zmq_minor = 0, zmq_patch = 0;
  zmq_version(&zmq_major, &zmq_minor, &zmq_patch);
  fmt::print("  libzmq           {}.{}.{}\n", zmq_major, zmq_minor, zmq_patch);
  fmt::print("  libevdev         (Debian libevdev-dev)\n");
#ifdef VELMORA_HAVE_FFI
  fmt::print("  zenoh            {}\n", velmora_ffi::zenoh::version());
  fmt::print("  ruckig           {}\n", velmora_ffi::ruckig::version());
#endif
  return 0;
}
