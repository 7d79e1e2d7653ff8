// Networks a program makes for the walking policies whose trained networks do not ship with the
// system: TorchScript modules that return zeros, so the walkers command their default poses (which
// do not balance a standing robot: it falls soon after a walking task starts). They let the walking
// tasks and simulation bridges run end to end on simulated robots
// (`--stand-in-networks` of velmora-sim and velmora-qvx-zenoh); they are never a trained
// behaviour.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace velmora_qvx::algorithm {

// Saves a TorchScript module whose forward method has the body `forward_body` (TorchScript
// text, indented by four blanks, in terms of the method's argument `x`). Parent directories are
// made. std::runtime_error when the body does not compile or the file cannot be written.
void save_script_network(const std::filesystem::path& file, const std::string& forward_body);

// Writes the walking policies' networks under `directory`, laid out as the network directory the
// policies read (walk_policy_support.hpp): qv1/nohla/actor.pt and encoder.pt, and the CPG-stack
// actors of qv1/lower_limb/ and qv1/simple/, each returning zeros of its output width.
void write_stand_in_walking_networks(const std::filesystem::path& directory);

// A network directory of one run's own: made in the temporary directory and filled by `write`
// when constructed, removed with everything in it when destroyed.
class StandInNetworkFolder {
 public:
  explicit StandInNetworkFolder(const std::function<void(const std::filesystem::path&)>& write =
                                    write_stand_in_walking_networks);
  ~StandInNetworkFolder();
  StandInNetworkFolder(const StandInNetworkFolder&) = delete;
  StandInNetworkFolder& operator=(const StandInNetworkFolder&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace velmora_qvx::algorithm
