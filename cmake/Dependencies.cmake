# Finds every third-party library once. Heavy ones (Torch, pinocchio, MuJoCo) are only
# linked by the targets that need them.

# pinocchio, eiquadprog and Eigen come from the project virtual environment (cmeel prefix).
set(VELMORA_VENV_PYTHON "${CMAKE_SOURCE_DIR}/.venv/bin/python" CACHE FILEPATH "Project venv python")
if(EXISTS "${VELMORA_VENV_PYTHON}")
  # cmeel remarks on stderr that its optional shell completion is missing; its messages are
  # shown only when it fails.
  execute_process(COMMAND "${VELMORA_VENV_PYTHON}" -m cmeel cmake
                  OUTPUT_VARIABLE VELMORA_CMEEL_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_VARIABLE _cmeel_err
                  RESULT_VARIABLE _cmeel_rc)
  if(_cmeel_rc EQUAL 0)
    list(PREPEND CMAKE_PREFIX_PATH "${VELMORA_CMEEL_PREFIX}")
  else()
    message(WARNING "cmeel failed (${_cmeel_rc}): ${_cmeel_err}")
  endif()
else()
  message(FATAL_ERROR "No project venv at ${VELMORA_VENV_PYTHON}: run `make deps` first")
endif()

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Threads REQUIRED)
find_package(Eigen3 3.4 REQUIRED CONFIG)
find_package(pinocchio REQUIRED CONFIG)
# urdfdom reports parse errors through console_bridge; the description loader collects them.
find_package(console_bridge REQUIRED CONFIG)
find_package(eiquadprog REQUIRED CONFIG)
find_package(Torch REQUIRED CONFIG)
find_package(mujoco REQUIRED CONFIG)
# Debian's config lists qhull's header folder, which MuJoCo's public headers never include;
# keep only the real include root so no qhull development package is needed.
get_target_property(_mujoco_includes mujoco::mujoco INTERFACE_INCLUDE_DIRECTORIES)
list(FILTER _mujoco_includes EXCLUDE REGEX "qhull")
set_target_properties(mujoco::mujoco PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_mujoco_includes}")
find_package(msgpack REQUIRED CONFIG)  # Debian names the target msgpackc-cxx
find_package(yaml-cpp REQUIRED CONFIG)
find_package(fmt REQUIRED CONFIG)
find_package(spdlog REQUIRED CONFIG)
find_package(CLI11 REQUIRED CONFIG)
find_package(nlohmann_json REQUIRED CONFIG)
find_package(cppzmq REQUIRED CONFIG)
find_package(GTest REQUIRED CONFIG)
find_package(benchmark REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBEVDEV REQUIRED IMPORTED_TARGET libevdev)

# Torch's config exports flags for its own consumers; wrap it so our targets get one clean name.
if(NOT TARGET velmora::torch)
  add_library(velmora_torch INTERFACE)
  target_link_libraries(velmora_torch INTERFACE ${TORCH_LIBRARIES})
  target_include_directories(velmora_torch SYSTEM INTERFACE ${TORCH_INCLUDE_DIRS})
  add_library(velmora::torch ALIAS velmora_torch)
endif()

set(VELMORA_PYTHON "${VELMORA_VENV_PYTHON}")
