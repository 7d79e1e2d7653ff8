// The payload codec against Python's own msgpack with msgpack-numpy, both ways: Python's bytes
// decode to the expected values and our encoding of those values is byte-for-byte Python's;
// our bytes decode in Python to the values Python would have sent.
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_qvx/sdk/core/messages.hpp"
#include "velmora_qvx/sdk/core/utils.hpp"

namespace velmora_qvx::sdk {
namespace {

namespace fs = std::filesystem;

struct PythonRun {
  int status;
  std::string output;
};

PythonRun python(const std::string& mode, const fs::path& dir) {
  const std::string cmd = std::string("\"") + VELMORA_PYTHON + "\" \"" + INTEROP_SCRIPT + "\" " +
                          mode + " \"" + dir.string() + "\" 2>&1";
  PythonRun run{-1, {}};
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) run.output += buf;
  run.status = pclose(pipe);
  return run;
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
NdArray array(Dtype dtype, std::vector<std::size_t> shape, const std::vector<T>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return NdArray(dtype, std::move(shape), std::move(bytes));
}

Value f8(std::vector<double> v) { return NdArray::from_doubles(v); }

std::map<std::string, Value> exact_cases() {
  using K = Dtype::Kind;
  std::vector<double> joints(32, 0.0);
  for (int leg : {0, 6}) {
    joints[leg + 2] = -0.2618;
    joints[leg + 3] = 0.5236;
    joints[leg + 4] = -0.2618;
  }
  joints[19] = 0.2;
  joints[21] = -0.3;
  joints[26] = -0.2;
  joints[28] = -0.3;

  Value::Map big_map;
  for (int i = 0; i < 20; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "k%03d", i);
    big_map.emplace_back(key, i);
  }

  Value::Array ints;
  for (std::int64_t i : {std::int64_t{0}, std::int64_t{127}, std::int64_t{128}, std::int64_t{255},
                         std::int64_t{256}, std::int64_t{65535}, std::int64_t{65536},
                         std::int64_t{4294967295}, std::int64_t{4294967296}, INT64_MAX}) {
    ints.emplace_back(i);
  }
  ints.emplace_back(UINT64_MAX);
  for (std::int64_t i : {std::int64_t{-1}, std::int64_t{-32}, std::int64_t{-33}, std::int64_t{-128},
                         std::int64_t{-129}, std::int64_t{-32768}, std::int64_t{-32769},
                         std::int64_t{-2147483648}, std::int64_t{-2147483649}, INT64_MIN}) {
    ints.emplace_back(i);
  }

  return {
      {"f8_1d", f8({0.5, -1.25, 3e10})},
      {"f8_joints", f8(joints)},
      {"f8_2d", array<double>(Dtype::float64(), {3, 2}, {0, 1, 2, 3, 4, 5})},
      {"f8_empty", f8({})},
      {"f4_1d", NdArray::from_floats(std::vector<float>{1.5f, -2.0f, 0.1f})},
      {"f2_1d", array<std::uint16_t>({K::kFloat, 2}, {3}, {0x3800, 0xC000, 0x7BFF})},
      {"i1_1d", array<std::int8_t>({K::kInt, 1}, {2}, {-128, 127})},
      {"i2_1d", array<std::int16_t>({K::kInt, 2}, {2}, {-300, 300})},
      {"i4_2d", array<std::int32_t>(Dtype::int32(), {2, 2}, {1, -2, 3, 4})},
      {"i8_1d", NdArray::from_int64s(std::vector<std::int64_t>{std::int64_t{1} << 40, -5})},
      {"u1_1d", array<std::uint8_t>({K::kUint, 1}, {2}, {0, 255})},
      {"u2_1d", array<std::uint16_t>({K::kUint, 2}, {2}, {1, 65535})},
      {"u4_1d", array<std::uint32_t>({K::kUint, 4}, {2}, {7, 4294967295u})},
      {"u8_1d", array<std::uint64_t>({K::kUint, 8}, {1}, {UINT64_MAX})},
      {"bool_1d", array<std::uint8_t>(Dtype::boolean(), {3}, {1, 0, 1})},
      {"ints", ints},
      {"floats", Value::Array{0.0, -0.0, 1e-300, 12.5, INFINITY, -INFINITY, std::nan("")}},
      {"texts", Value::Array{"", "ünïcödé ✓", std::string(31, 'a'), std::string(40, 'a'),
                             std::string(300, 'b'), std::string(70000, 'c')}},
      {"bytes", Value::Array{Value::Bytes{}, Value::Bytes{0x00, 0x01}, Value::Bytes(300, 0xff),
                             Value::Bytes(70000, 0x10)}},
      {"mixed_list",
       Value::Array{1, -1, std::int64_t{1} << 33, 1.5, "text", Value::Bytes{0x00, 0x01}, Value(),
                    false, true, Value::Array{}, Value::Map{}}},
      {"nested_state",
       Value::Map{
           {"joint", Value::Map{{"position", f8({0, 1, 2})}, {"velocity", Value::Array{0.1, 0.2}}}},
           {"imu", Value::Map{{"quat", f8({0, 0, 0, 1})},
                              {"angular_velocity",
                               array<float>(Dtype::float32(), {1, 3}, {0.1f, 0.2f, 0.3f})}}},
           {"ok", true},
           {"none", Value()},
       }},
      {"enums", Value::Map{{"status", ServiceStatus::OK},
                           {"mode", ControlMode::PD},
                           {"group", ControlGroup::HEAD},
                           {"result", FunctionResult::FAIL}}},
      {"movej",
       MovejMsg{{"left", "right"},
                {NdArray::from_vector(Eigen::VectorXd::Zero(7)),
                 NdArray::from_vector(Eigen::VectorXd::Ones(7))},
                std::nullopt,
                std::nullopt,
                std::vector<ArrayField>{NdArray::from_vector(Eigen::VectorXd::Constant(7, 0.5)),
                                        NdArray::from_vector(Eigen::VectorXd::Constant(7, 0.25))},
                std::nullopt,
                std::nullopt}
           .to_value()},
      {"big_map", big_map},
  };
}

std::map<std::string, Value> decode_only_cases() {
  return {
      {"f8_fortran", array<double>(Dtype::float64(), {2, 3}, {0, 1, 2, 3, 4, 5})},
      {"i4_big_endian", NdArray::from_int32s(std::vector<std::int32_t>{1, -2, 3})},
      {"f8_big_endian", array<double>(Dtype::float64(), {2, 1}, {1.5, -2.5})},
      {"scalar_f4", 1.5},
      {"scalar_i8", -7},
      {"scalar_u2", 65535},
      {"scalar_bool", true},
      {"f8_slice", f8({0, 3, 6, 9})},
  };
}

class MsgpackNumpyInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora_interop_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    const PythonRun emit = python("emit", dir_ / "python");
    ASSERT_EQ(emit.status, 0) << emit.output;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(MsgpackNumpyInterop, PythonBytesDecodeAndOurEncodingMatchThemExactly) {
  for (const auto& [name, expected] : exact_cases()) {
    SCOPED_TRACE(name);
    const auto py = read_file(dir_ / "python" / (name + ".bin"));
    ASSERT_FALSE(py.empty());
    EXPECT_TRUE(Serde::pack(expected) == py) << "our encoding differs from Python's";
    const Value decoded = Serde::unpack(py);
    EXPECT_TRUE(Serde::pack(decoded) == py) << "re-encoding what we decoded differs";
    if (name != "floats") {  // NaN never compares equal; its bytes are checked above
      EXPECT_TRUE(decoded == expected);
    }
  }
}

TEST_F(MsgpackNumpyInterop, WhatOnlyPythonWritesDecodes) {
  for (const auto& [name, expected] : decode_only_cases()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Serde::unpack(read_file(dir_ / "python" / (name + ".bin"))) == expected);
  }
  // A request typed from Python's bytes.
  const auto movej = MovejMsg::from_value(Serde::unpack(read_file(dir_ / "python/movej.bin")));
  EXPECT_EQ(movej.sides, (std::vector<std::string>{"left", "right"}));
  EXPECT_EQ(movej.positions[1].to_vector(), Eigen::VectorXd::Ones(7));
  EXPECT_EQ(movej.max_velocity->at(1).to_vector(), Eigen::VectorXd::Constant(7, 0.25));
}

TEST_F(MsgpackNumpyInterop, OurBytesDecodeInPython) {
  fs::create_directories(dir_ / "cpp");
  for (const auto& [name, value] : exact_cases()) {
    const auto bytes = Serde::pack(value);
    std::ofstream(dir_ / "cpp" / (name + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  const PythonRun check = python("check", dir_ / "cpp");
  EXPECT_EQ(check.status, 0) << check.output;
}

}  // namespace
}  // namespace velmora_qvx::sdk
