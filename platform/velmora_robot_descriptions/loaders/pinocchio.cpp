/*
 * Reads a URDF file into a Pinocchio model and, for load_urdf, into collision and visual geometry
 * with matching work data. Both loaders take the same path: read the text, parse it while
 * collecting the parser's error reports, check the inertials, then build. LoadedRobot keeps its
 * models and data in one heap-allocated Parts and exposes them as references into it. Code that
 * changes a model has to call rebuildData() afterwards, since the data is sized for the model it
 * was built from.
 */
#include "velmora_robot_descriptions/loaders/pinocchio.hpp"

#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/model.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/multibody/joint/joint-generic.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/parsers/urdf.hpp>

#include <console_bridge/console.h>
#include <urdf_parser/urdf_parser.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>

namespace velmora_robot_descriptions::loaders {

struct LoadedRobot::Parts {
  Parts() = default;
  // The work data is made for the new models, never copied (see renew_data).
  Parts(const Parts& other)
      : model(other.model),
        data(model),
        collision_model(other.collision_model),
        collision_data(collision_model),
        visual_model(other.visual_model),
        visual_data(visual_model) {}
  // Each data member is sized from the model just moved in, not from the emptied source.
  Parts(Parts&& other)
      : model(std::move(other.model)),
        data(model),
        collision_model(std::move(other.collision_model)),
        collision_data(collision_model),
        visual_model(std::move(other.visual_model)),
        visual_data(visual_model) {}

  // Members are initialised in declaration order, so each model must stay ahead of the data built
  // from it.
  pinocchio::Model model;
  pinocchio::Data data;
  pinocchio::GeometryModel collision_model;
  pinocchio::GeometryData collision_data;
  pinocchio::GeometryModel visual_model;
  pinocchio::GeometryData visual_data;
};

// Starts with empty models and an empty q0; load_urdf and buildReducedRobot fill them through the
// references, then rebuild the data.
LoadedRobot::LoadedRobot() : LoadedRobot(std::make_unique<Parts>(), Eigen::VectorXd()) {}

LoadedRobot::LoadedRobot(const LoadedRobot& other)
    : LoadedRobot(std::make_unique<Parts>(*other.parts_), other.q0) {}

// Moves the contents into fresh Parts instead of taking over the pointer: the references in
// `other` cannot be rebound, so it has to keep the Parts they refer to.
LoadedRobot::LoadedRobot(LoadedRobot&& other)
    : LoadedRobot(std::make_unique<Parts>(std::move(*other.parts_)), std::move(other.q0)) {}

// The references bind through the member parts_, because the parameter of that name's origin is
// null once moved from.
LoadedRobot::LoadedRobot(std::unique_ptr<Parts> parts, Eigen::VectorXd q0_)
    : parts_(std::move(parts)),
      model(parts_->model),
      data(parts_->data),
      collision_model(parts_->collision_model),
      collision_data(parts_->collision_data),
      visual_model(parts_->visual_model),
      visual_data(parts_->visual_data),
      q0(std::move(q0_)) {}

LoadedRobot::~LoadedRobot() = default;

// Freezes the named joints at their neutral position and returns a new robot with the remaining
// ones; this robot is unchanged.
LoadedRobot LoadedRobot::buildReducedRobot(const std::vector<std::string>& joints_to_lock) const {
  std::vector<pinocchio::JointIndex> ids;
  for (const auto& name : joints_to_lock) {
    const auto id = model.getJointId(name);
    // Pinocchio answers an unknown name with njoints, one past the last index, rather than an
    // error: in a model with njoints 8, an id of 8 means not found.
    if (id >= static_cast<pinocchio::JointIndex>(model.njoints)) {
      throw std::invalid_argument("Joint " + name + " to lock is not a joint of the model");
    }
    ids.push_back(id);
  }
  LoadedRobot reduced;
  // Both geometries are reduced together with the model so that their objects refer to its new
  // joints. Results keep the input order: collision at 0, visual at 1.
  std::vector<pinocchio::GeometryModel> geometry{collision_model, visual_model};
  std::vector<pinocchio::GeometryModel> reduced_geometry;
  pinocchio::buildReducedModel(model, geometry, ids, pinocchio::neutral(model), reduced.model,
                               reduced_geometry);
  reduced.collision_model = reduced_geometry.at(0);
  reduced.visual_model = reduced_geometry.at(1);
  // The full model's q0 would have the wrong length here.
  reduced.q0 = pinocchio::neutral(reduced.model);
  reduced.rebuildData();
  return reduced;
}

// Rebuilds the object at the same address, so references such as LoadedRobot::data stay usable. No
// live object exists between the two calls; noexcept makes a throwing constructor end the process
// instead of letting the owner destroy it a second time.
void renew_data(pinocchio::Data& data, const pinocchio::Model& model) noexcept {
  std::destroy_at(&data);
  std::construct_at(&data, model);
}

void LoadedRobot::rebuildData() {
  renew_data(data, model);
  collision_data = pinocchio::GeometryData(collision_model);
  visual_data = pinocchio::GeometryData(visual_model);
}

namespace {

// urdfdom reports what it cannot read (a mass "heavy", a number out of range) through
// console_bridge and carries on without that element; the reports are collected while one file
// is parsed so that they fail the load instead of scrolling past.
class CollectErrors : public console_bridge::OutputHandler {
 public:
  void log(const std::string& text, console_bridge::LogLevel level, const char*, int) override {
    if (level >= console_bridge::CONSOLE_BRIDGE_LOG_ERROR) errors.push_back(text);
  }
  std::vector<std::string> errors;
};

std::string read_urdf_text(const std::filesystem::path& path) {
  std::error_code ec;
  // Opening a directory as a file stream can succeed on Linux and fail only on reading, hence the
  // separate check. With `ec` a missing path yields false and falls through to the open error
  // below.
  if (std::filesystem::is_directory(path, ec)) {
    throw RobotDescriptionError(path.string() + ": is a directory");
  }
  // Cleared so that the message cannot quote an error left by an earlier call.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw RobotDescriptionError(path.string() + ": " +
                                (errno != 0 ? std::strerror(errno) : "cannot be opened"));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw RobotDescriptionError(path.string() + ": cannot be read");
  return text.str();
}

std::shared_ptr<urdf::ModelInterface> parse_urdf(const std::string& xml,
                                                 const std::filesystem::path& path) {
  // console_bridge has one handler for the whole process.
  static std::mutex parse_mutex;
  // Held from installing the handler to restoring it; otherwise parallel loads would replace each
  // other's handler and mix their reports.
  std::lock_guard lock(parse_mutex);
  CollectErrors collect;
  console_bridge::useOutputHandler(&collect);
  std::shared_ptr<urdf::ModelInterface> tree;
  try {
    tree = urdf::parseURDF(xml);
  } catch (...) {
    // The handler lives on this stack frame, so it must be removed on the throwing path too, or
    // console_bridge would keep a dangling pointer.
    console_bridge::restorePreviousOutputHandler();
    throw;
  }
  console_bridge::restorePreviousOutputHandler();
  if (!tree || !collect.errors.empty()) {
    std::string what = path.string() + ": not a valid URDF";
    for (const auto& error : collect.errors) what += "; " + error;
    throw RobotDescriptionError(what);
  }
  return tree;
}

// Masses and rotational inertias must be physical: finite, mass and principal moments positive.
void check_inertials(const urdf::ModelInterface& tree, const std::filesystem::path& path) {
  for (const auto& [name, link] : tree.links_) {
    // A link without an inertial element, such as a pure frame, passes.
    if (!link || !link->inertial) continue;
    const urdf::Inertial& i = *link->inertial;
    const auto fail = [&](const std::string& what) {
      throw RobotDescriptionError(path.string() + ": link " + name + ": " + what);
    };
    if (!(std::isfinite(i.mass) && i.mass > 0.0)) fail("mass must be a finite positive number");
    // These are the tensor's diagonal, where zero is refused. The off-diagonal products below may
    // be zero or negative: an ixy of -0.002 passes.
    for (const double v : {i.ixx, i.iyy, i.izz}) {
      if (!(std::isfinite(v) && v > 0.0)) fail("principal inertias must be finite and positive");
    }
    for (const double v : {i.ixy, i.ixz, i.iyz}) {
      if (!std::isfinite(v)) fail("inertia products must be finite");
    }
  }
}

}  // namespace

pinocchio::Model load_urdf_model(const std::filesystem::path& urdf_path) {
  return load_urdf_model(urdf_path, std::nullopt);
}

pinocchio::Model load_urdf_model(const std::filesystem::path& urdf_path,
                                 const std::optional<pinocchio::JointModel>& root_joint) {
  const auto tree = parse_urdf(read_urdf_text(urdf_path), urdf_path);
  check_inertials(*tree, urdf_path);
  pinocchio::Model model;
  try {
    // Without a root joint the base is fixed to the world. A free-flyer root, for example, puts 7
    // values at the front of the configuration and 6 at the front of the velocity.
    if (root_joint) {
      pinocchio::urdf::buildModel(tree, *root_joint, model);
    } else {
      pinocchio::urdf::buildModel(tree, model);
    }
  } catch (const std::exception& e) {
    throw RobotDescriptionError(urdf_path.string() + ": " + e.what());
  }
  return model;
}

LoadedRobot load_urdf(const std::filesystem::path& urdf_path) {
  return load_urdf(urdf_path, std::nullopt);
}

LoadedRobot load_urdf(const std::filesystem::path& urdf_path,
                      const std::optional<pinocchio::JointModel>& root_joint,
                      const std::vector<std::string>& package_paths) {
  // The text is kept because the geometry builder parses the XML again for each geometry type.
  const std::string xml = read_urdf_text(urdf_path);
  const auto tree = parse_urdf(xml, urdf_path);
  check_inertials(*tree, urdf_path);
  LoadedRobot robot;
  try {
    if (root_joint) {
      pinocchio::urdf::buildModel(tree, *root_joint, robot.model);
    } else {
      pinocchio::urdf::buildModel(tree, robot.model);
    }
    std::istringstream collision_xml(xml);
    pinocchio::urdf::buildGeom(robot.model, collision_xml, pinocchio::COLLISION,
                               robot.collision_model, package_paths);
    // A fresh stream, since the collision pass has consumed the first one.
    std::istringstream visual_xml(xml);
    pinocchio::urdf::buildGeom(robot.model, visual_xml, pinocchio::VISUAL, robot.visual_model,
                               package_paths);
  } catch (const std::exception& e) {
    throw RobotDescriptionError(urdf_path.string() + ": " + e.what());
  }
  // Only now is the model complete: q0 takes its length from it, and the data made for the empty
  // model is replaced.
  robot.q0 = pinocchio::neutral(robot.model);
  robot.rebuildData();
  return robot;
}

LoadedRobot load_robot_description(const std::string& name) {
  return load_robot_description(name, std::nullopt);
}

LoadedRobot load_robot_description(const std::string& name,
                                   const std::optional<pinocchio::JointModel>& root_joint,
                                   const std::optional<std::string>& commit) {
  const RobotDescription description = find_robot_description(name, commit);
  // The package path is where mesh references in the URDF are looked up.
  return load_urdf(description.urdf_path, root_joint, {description.package_path.string()});
}

}  // namespace velmora_robot_descriptions::loaders

namespace velmora_robot_descriptions {

std::vector<JointLimit> joint_limits(const std::string& name) {
  const pinocchio::Model model = loaders::load_urdf_model(find_robot_description(name).urdf_path);
  std::vector<JointLimit> out;
  // Joint 0 is the universe; a fixed-base model's moving joints have one degree of freedom each.
  for (pinocchio::JointIndex j = 1; j < static_cast<pinocchio::JointIndex>(model.njoints); ++j) {
    if (model.joints[j].nv() != 1) continue;
    // Effort and velocity limits are indexed by velocity, position limits by configuration. The
    // two indices drift apart after a cosine-sine joint: if joint 1 is one, joint 2 has idx_v 1
    // but idx_q 2.
    const auto v = model.joints[j].idx_v();
    // A joint without ends (its configuration a cosine and a sine) has no range.
    const auto q = model.joints[j].idx_q();
    const bool ranged = model.joints[j].nq() == 1;
    constexpr double kNone = std::numeric_limits<double>::infinity();
    out.push_back({model.names[j], model.effortLimit[v], model.velocityLimit[v],
                   ranged ? model.lowerPositionLimit[q] : -kNone,
                   ranged ? model.upperPositionLimit[q] : kNone});
  }
  return out;
}

}  // namespace velmora_robot_descriptions
