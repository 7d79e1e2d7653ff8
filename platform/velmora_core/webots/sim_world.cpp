/*
 * Reads the YAML world files of one folder and turns one robot's entry into a SimWorld.
 * load_sim_world goes through the files in path order and hands the first that lists the robot to
 * parse_sim_world, which reads that file again and fills in defaults for absent keys. YAML and
 * pattern errors met while loading leave as SimWorldError with the file's path in front. The servo
 * rules are kept as patterns, and servo_for matches them when a joint's gains are asked for.
 */
#include "velmora_core/webots/sim_world.hpp"

#include <algorithm>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace velmora_core::webots {

namespace {

std::vector<std::filesystem::path> world_files() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception; load_sim_world then reports that it found no world for the robot.
  for (const auto& entry : std::filesystem::directory_iterator(worlds_root(), ec)) {
    if (entry.path().extension() == ".yaml") files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting fixes which file wins when two list the same
  // robot.
  std::sort(files.begin(), files.end());
  return files;
}

double number(const YAML::Node& node, const char* key, double fallback) {
  const YAML::Node v = node[key];
  // The fallback covers an absent key only: a value that is no number throws a YAML exception,
  // which parse_sim_world rewraps.
  return v ? v.as<double>() : fallback;
}

std::map<std::string, std::string> string_map(const YAML::Node& node) {
  std::map<std::string, std::string> out;
  if (!node) return out;
  for (const auto& item : node) out[item.first.as<std::string>()] = item.second.as<std::string>();
  return out;
}

}  // namespace

ServoGains SimWorld::servo_for(const std::string& joint) const {
  for (const auto& rule : servos) {
    // The pattern must match the whole name, and the first match ends the search, so a specific
    // rule has to stand before a general one such as ".*". A kp of 100 with gain_scale 0.5 is
    // returned as 50.
    if (std::regex_match(joint, std::regex(rule.joints))) {
      return {rule.gains.kp * gain_scale, rule.gains.kd * gain_scale,
              rule.gains.armature * gain_scale};
    }
  }
  throw SimWorldError(
      fmt::format("world {}: no servo rule matches joint '{}'", file.string(), joint));
}

std::filesystem::path worlds_root() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("VELMORA_WEBOTS_WORLDS_DIR"); dir && *dir) return dir;
  return VELMORA_WEBOTS_WORLDS_DEFAULT_DIR;
}

SimWorld parse_sim_world(const std::filesystem::path& file, const std::string& robot_name) {
  try {
    const YAML::Node root = YAML::LoadFile(file.string());
    const YAML::Node robot = root["robots"][robot_name];
    if (!robot) {
      throw SimWorldError(
          fmt::format("world {} does not serve robot '{}'", file.string(), robot_name));
    }
    SimWorld world;
    world.file = file;
    world.robot_name = robot_name;
    world.description = robot["description"] ? robot["description"].as<std::string>() : robot_name;
    world.gain_scale = number(robot, "gain_scale", 1.0);
    world.physics_step_ms = root["physics_step_ms"] ? root["physics_step_ms"].as<int>() : 1;
    if (world.physics_step_ms <= 0) {
      throw SimWorldError(fmt::format("world {}: physics_step_ms must be positive", file.string()));
    }
    world.floor_friction = number(root, "floor_friction", 1.0);
    for (const auto& rule : root["servos"]) {
      ServoRule r;
      r.joints = rule["joints"].as<std::string>();
      r.gains = {rule["kp"].as<double>(), rule["kd"].as<double>(), number(rule, "armature", 0.0)};
      std::regex check(r.joints);  // a malformed pattern fails here, at load time
      // The comparisons are negated so that NaN, which fails every comparison, is refused as well.
      if (!(r.gains.kp >= 0.0) || !(r.gains.kd > 0.0) || !(r.gains.armature >= 0.0)) {
        throw SimWorldError(fmt::format("world {}: servo gains of '{}' must be kp >= 0, kd > 0",
                                        file.string(), r.joints));
      }
      world.servos.push_back(std::move(r));
    }
    if (const YAML::Node sensors = root["sensors"]) {
      if (sensors["link"]) world.sensor_link = sensors["link"].as<std::string>();
      if (sensors["inertial_unit"])
        world.inertial_unit_name = sensors["inertial_unit"].as<std::string>();
      if (sensors["gyro"]) world.gyro_name = sensors["gyro"].as<std::string>();
      if (sensors["accelerometer"])
        world.accelerometer_name = sensors["accelerometer"].as<std::string>();
    }
    if (const YAML::Node order = root["joint_order"]) {
      for (const auto& name : order) world.joint_order.push_back(name.as<std::string>());
    }
    world.motor_aliases = string_map(root["motors"]);
    world.link_aliases = string_map(root["links"]);
    return world;
  } catch (const YAML::Exception& e) {
    throw SimWorldError(fmt::format("world {}: {}", file.string(), e.what()));
  } catch (const std::regex_error& e) {
    throw SimWorldError(fmt::format("world {}: bad joint pattern: {}", file.string(), e.what()));
  }
}

SimWorld load_sim_world(const std::string& robot_name) {
  for (const auto& file : world_files()) {
    YAML::Node root;
    try {
      root = YAML::LoadFile(file.string());
    } catch (const YAML::Exception& e) {
      // A malformed file stops the search even if a later file serves the robot.
      throw SimWorldError(fmt::format("world {}: {}", file.string(), e.what()));
    }
    if (root["robots"] && root["robots"][robot_name]) return parse_sim_world(file, robot_name);
  }
  throw SimWorldError(
      fmt::format("no simulated world for robot '{}' in {}", robot_name, worlds_root().string()));
}

std::vector<std::string> sim_world_robot_names() {
  std::vector<std::string> names;
  for (const auto& file : world_files()) {
    try {
      for (const auto& item : YAML::LoadFile(file.string())["robots"]) {
        names.push_back(item.first.as<std::string>());
      }
    } catch (const YAML::Exception& e) {
      throw SimWorldError(fmt::format("world {}: {}", file.string(), e.what()));
    }
  }
  // Sorted but not made unique: a name that two files list appears twice.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velmora_core::webots
