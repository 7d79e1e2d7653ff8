/*
 * Generates small TorchScript files whose outputs are the input's first columns times zero, and
 * can keep them in a temporary folder tied to an object's lifetime.
 */
#include "velmora_qvx/algorithm/stand_in_networks.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "velmora_core/nn/script_network.hpp"

namespace velmora_qvx::algorithm {

namespace fs = std::filesystem;

void save_script_network(const fs::path& file, const std::string& forward_body) {
  fs::create_directories(file.parent_path());
  velmora_core::nn::save_script_network(file, forward_body);
}

void write_stand_in_walking_networks(const fs::path& directory) {
  // Slicing x keeps its row count, so one input row gives one row of 23 zeros. A NaN or infinite
  // input would still come out as NaN.
  save_script_network(directory / "qv1" / "nohla" / "actor.pt", "    return x[:, 0:23] * 0.0\n");
  save_script_network(directory / "qv1" / "nohla" / "encoder.pt", "    return x[:, 0:4] * 0.0\n");
  // The CPG-stack walkers' actors: ten stacked frames of 49 (lower limb) or 43 (simple) values.
  save_script_network(directory / "qv1" / "lower_limb" / "qv1_lower_limb_cpg_stack_actor.pt",
                      "    return x[:, 0:12] * 0.0\n");
  save_script_network(directory / "qv1" / "simple" / "cpg_stack_actor.pt",
                      "    return x[:, 0:10] * 0.0\n");
  save_script_network(directory / "qv1" / "simple" / "cpg_stack_dic_actor.pt",
                      "    return x[:, 0:10] * 0.0\n");
}

StandInNetworkFolder::StandInNetworkFolder(const std::function<void(const fs::path&)>& write) {
  std::string pattern = (fs::temp_directory_path() / "velmora-networks-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name only
  // after this call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot make a folder for the stand-in networks");
  }
  folder_ = pattern;
  // A constructor that throws never gets its destructor run, so the half-filled folder has to be
  // removed here.
  try {
    write(folder_);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    throw;
  }
}

StandInNetworkFolder::~StandInNetworkFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

}  // namespace velmora_qvx::algorithm
