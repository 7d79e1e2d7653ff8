#include "velmora_robot_descriptions/robot_descriptions.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdlib>

namespace velmora_robot_descriptions {
namespace {

YAML::Node load_index() {
  const auto path = descriptions_root() / "index.yaml";
  if (!std::filesystem::exists(path)) {
    throw RobotDescriptionNotFound("No robot description index at " + path.string());
  }
  return YAML::LoadFile(path.string())["descriptions"];
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    out += (out.empty() ? "" : ", ") + item;
  }
  return out;
}

// Index entries name files inside the descriptions folder only.
std::filesystem::path checked_relative(const std::string& rel) {
  const std::filesystem::path path(rel);
  if (rel.empty() || path.is_absolute()) {
    throw RobotDescriptionNotFound("Robot description index names a file outside its folder: " +
                                   rel);
  }
  for (const auto& part : path) {
    if (part == "..") {
      throw RobotDescriptionNotFound("Robot description index names a file outside its folder: " +
                                     rel);
    }
  }
  return path;
}

}  // namespace

std::filesystem::path descriptions_root() {
  if (const char* dir = std::getenv("VELMORA_ROBOT_DESCRIPTIONS_DIR"); dir && *dir) {
    return std::filesystem::path(dir);
  }
  return std::filesystem::path(VELMORA_ROBOT_DESCRIPTIONS_DEFAULT_DIR);
}

std::vector<std::string> robot_description_names() {
  std::vector<std::string> names;
  for (const auto& entry : load_index()) {
    names.push_back(entry.first.as<std::string>());
  }
  return names;
}

RobotDescription find_robot_description(const std::string& name,
                                        const std::optional<std::string>& commit) {
  const YAML::Node index = load_index();
  const YAML::Node entry = index[name];
  if (!entry || !entry.IsMap()) {
    throw RobotDescriptionNotFound(
        "Robot description '" + name +
        "' is not installed (installed: " + join(robot_description_names()) + ")");
  }
  const std::string revision = commit ? *commit : entry["default"].as<std::string>();
  const YAML::Node revisions = entry["revisions"];
  const YAML::Node file = revisions[revision];
  if (!file) {
    std::vector<std::string> known;
    for (const auto& r : revisions) {
      known.push_back(r.first.as<std::string>());
    }
    throw RobotDescriptionNotFound("Robot description '" + name + "' has no revision '" + revision +
                                   "' (installed: " + join(known) + ")");
  }
  const auto root = std::filesystem::absolute(descriptions_root());
  const auto urdf = root / checked_relative(file.as<std::string>());
  if (!std::filesystem::is_regular_file(urdf)) {
    throw RobotDescriptionNotFound("Robot description '" + name + "' revision '" + revision +
                                   "' is missing its file " + urdf.string());
  }
  return RobotDescription{name, revision, urdf, urdf.parent_path().parent_path()};
}

}  // namespace velmora_robot_descriptions
