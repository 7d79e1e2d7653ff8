// Small TorchScript networks written by the tests, so the policies' real loading path runs
// without trained weights. A network is the source of its forward method over one input row x.
// Writing one is compiled in test_networks.cpp (library velmora_test_networks), so a test file
// does not parse torch's headers.
#pragma once

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmora_test {

// Writes a TorchScript module whose forward method over one input row x is `forward_body`.
void save_network(const std::filesystem::path& file, const std::string& forward_body);

// Returns the observation values [from, from + n) unchanged: the policy's targets then show
// them (target = 0.5 x value + default angle while |value| <= 100).
inline std::string window_network(int from, int n) {
  return "    return x[:, " + std::to_string(from) + ":" + std::to_string(from + n) + "]\n";
}

// Returns n copies of one value whatever the input.
inline std::string constant_network(int n, double value) {
  return "    return x[:, 0:" + std::to_string(n) + "] * 0.0 + " + std::to_string(value) + "\n";
}

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              (name + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

}  // namespace velmora_test
