/*
 * Resolves a robot name and an optional revision to an installed URDF file through index.yaml.
 * Both public lookups go through load_index, which parses and checks the whole index on each call;
 * nothing is cached, so an edited index or a changed environment setting takes effect at the next
 * call, and one malformed entry fails lookups of the others too. find_robot_description then
 * narrows in steps: entry, revision, relative path, file on disk. A lookup that finds nothing
 * throws RobotDescriptionNotFound, a malformed index the broader RobotDescriptionError.
 */
#include "velmora_robot_descriptions/robot_descriptions.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "velmora_qvx/sdk/velmora_works/settings_yaml.hpp"

namespace velmora_robot_descriptions {
namespace {

struct IndexEntry {
  std::string name;
  std::string default_revision;
  std::vector<std::pair<std::string, std::string>> revisions;  // commit -> file, index order
};

// The whole index, checked: a mapping "descriptions" of names, each with a text "default" and a
// mapping "revisions" of texts. Anything else fails with the index's path.
std::vector<IndexEntry> load_index() {
  const auto path = descriptions_root() / "index.yaml";
  if (!std::filesystem::exists(path)) {
    throw RobotDescriptionNotFound("No robot description index at " + path.string());
  }
  // Returns the exception instead of throwing it, so that each call site keeps a visible `throw`.
  const auto fail = [&](const std::string& what) {
    return RobotDescriptionError(path.string() + ": " + what);
  };
  YAML::Node root;
  try {
    root = velmora_qvx::sdk::velmora_works::load_yaml_file(path);
  } catch (const std::exception& e) {
    throw RobotDescriptionError(e.what());
  }
  // The `!node` test has to come first: a missing key gives an invalid node, and asking that for
  // its type throws yaml-cpp's own exception, without the index's path.
  const auto text = [&](const YAML::Node& node, const std::string& where) {
    if (!node || !node.IsScalar()) throw fail(where + " must be a text");
    return node.Scalar();
  };
  // IsMap is tested before the subscript because yaml-cpp throws on subscripting a scalar, and
  // that error would not carry the path.
  if (!root.IsMap() || !root["descriptions"] || !root["descriptions"].IsMap()) {
    throw fail("\"descriptions\" must be a mapping of robot names");
  }
  // A vector rather than a map keeps the order of the index, which robot_description_names passes
  // on.
  std::vector<IndexEntry> index;
  for (const auto& item : root["descriptions"]) {
    IndexEntry entry;
    entry.name = text(item.first, "a robot name");
    const YAML::Node& body = item.second;
    if (!body.IsMap()) throw fail(entry.name + " must be a mapping");
    entry.default_revision = text(body["default"], entry.name + ".default");
    const YAML::Node revisions = body["revisions"];
    if (!revisions || !revisions.IsMap()) throw fail(entry.name + ".revisions must be a mapping");
    for (const auto& revision : revisions) {
      const std::string commit = text(revision.first, entry.name + " revision");
      entry.revisions.emplace_back(commit,
                                   text(revision.second, entry.name + ".revisions." + commit));
    }
    index.push_back(std::move(entry));
  }
  return index;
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
  // An absolute path must be refused before the join in find_robot_description: `root / "/x"`
  // yields "/x" and drops the root.
  if (rel.empty() || path.is_absolute()) {
    throw RobotDescriptionNotFound("Robot description index names a file outside its folder: " +
                                   rel);
  }
  // Compares whole path components, so "arm/../x.urdf" is refused while a name such as
  // "arm..v2/x.urdf" passes.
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
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("VELMORA_ROBOT_DESCRIPTIONS_DIR"); dir && *dir) {
    return std::filesystem::path(dir);
  }
  return std::filesystem::path(VELMORA_ROBOT_DESCRIPTIONS_DEFAULT_DIR);
}

std::vector<std::string> robot_description_names() {
  std::vector<std::string> names;
  for (const auto& entry : load_index()) {
    names.push_back(entry.name);
  }
  return names;
}

RobotDescription find_robot_description(const std::string& name,
                                        const std::optional<std::string>& commit) {
  const std::vector<IndexEntry> index = load_index();
  const auto entry =
      std::find_if(index.begin(), index.end(), [&](const IndexEntry& e) { return e.name == name; });
  if (entry == index.end()) {
    std::vector<std::string> names;
    for (const auto& e : index) names.push_back(e.name);
    throw RobotDescriptionNotFound("Robot description '" + name +
                                   "' is not installed (installed: " + join(names) + ")");
  }
  // The default revision goes through the same search as a requested one. The match is on the full
  // text, so a shortened commit is not found.
  const std::string revision = commit ? *commit : entry->default_revision;
  const auto file = std::find_if(entry->revisions.begin(), entry->revisions.end(),
                                 [&](const auto& r) { return r.first == revision; });
  if (file == entry->revisions.end()) {
    std::vector<std::string> known;
    for (const auto& r : entry->revisions) {
      known.push_back(r.first);
    }
    throw RobotDescriptionNotFound("Robot description '" + name + "' has no revision '" + revision +
                                   "' (installed: " + join(known) + ")");
  }
  // The override may be a relative folder; making it absolute here keeps the returned paths valid
  // if the working directory changes later.
  const auto root = std::filesystem::absolute(descriptions_root());
  const auto urdf = root / checked_relative(file->second);
  if (!std::filesystem::is_regular_file(urdf)) {
    throw RobotDescriptionNotFound("Robot description '" + name + "' revision '" + revision +
                                   "' is missing its file " + urdf.string());
  }
  // The package folder is two levels above the file: "arm/urdf/arm.urdf" in the index gives
  // <root>/arm, so index paths need that depth for the resources to resolve.
  return RobotDescription{name, revision, urdf, urdf.parent_path().parent_path()};
}

}  // namespace velmora_robot_descriptions
