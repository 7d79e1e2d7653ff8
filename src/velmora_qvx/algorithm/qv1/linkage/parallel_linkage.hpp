// One engine for every two-rod parallel linkage of the robot (ankles, neck, wrists).
//
// Each linkage turns a driven part (foot, head, hand) about a fixed centre with two actuators.
// Each actuator turns a crank about an axis parallel to y; a rod of fixed length joins the crank
// end to a point on the driven part. The driven part's orientation is Ry(outer) * Rx(inner):
// the inner angle turns it about x, the outer angle about y. Which of the two a variant calls
// "pitch" or "roll", which actuator drives which rod and which values change sign is data of
// the variant (SideConvention), never code.
//
// Angles in degrees at the interface, radians inside; geometry in millimetres; torques in N*m.
// Nothing here allocates on the success path; a conversion either returns every value or
// throws a LinkageSolveError (inverse_position, which says "none" instead, never allocates).
#pragma once

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora_qvx::algorithm::qv1 {

using Point3 = std::array<double, 3>;

// Fixed geometry of one linkage, in the linkage frame (origin at the centre of rotation).
// Index 1 is the rod on the +y side, index 2 the rod on the -y side.
struct LinkageGeometry {
  Point3 initial_ra1;  // crank pivots (fixed)
  Point3 initial_ra2;
  Point3 initial_rb1;  // crank ends at crank angle zero
  Point3 initial_rb2;
  Point3 initial_rc1;  // rod ends on the driven part at joint angles zero
  Point3 initial_rc2;
  double length_bar1;  // crank lengths used by the closed-form inverse
  double length_bar2;
  double length_rod1;  // rod lengths used by the closed-form inverse
  double length_rod2;
  double initial_offset;  // degrees, subtracted from both closed-form crank angles
};

// Weights of a 2-20-2 fitted forward network. b_a holds the first input's weights of the 20
// hidden units, then the second input's; c_a interleaves the two outputs unit by unit.
struct NetworkWeights {
  std::array<double, 40> b_a;
  std::array<double, 40> c_a;
  std::array<double, 20> a;
};

// How output k of a network maps back from [-1, 1]: gain (gain_step * k + gain_base) and
// offset (offset_step * k + offset_base). It fixes the roll and pitch ranges.
struct OutputScaling {
  double gain_base;
  double gain_step;
  double offset_base;
  double offset_step;
};

// Constants of one network evaluation: each input maps linearly from [input_min,
// input_min + 2 / input_gain] onto [-1, 1]; the outputs map back by `output_scaling`. The two
// output biases belong to the weight set fitted with them.
struct NetworkMember {
  std::array<double, 2> input_min;
  std::array<double, 2> input_gain;
  std::array<double, 2> output_bias;
  OutputScaling output_scaling;
};

// Multipliers (+1 or -1) that a side's wiring applies to an angle, its rate and its torque.
struct SignTriple {
  double position;
  double velocity;
  double torque;
};

// One interface actuator slot and the rod it belongs to (0 = rod 1, 1 = rod 2).
struct RodPort {
  std::size_t rod;
  SignTriple sign;
};

// How one side of a variant meets the engine. Interface actuator slots are numbered as the
// variant's callers pass them (upper/lower, or l/r); interface joint slots are 0 = outer
// (about y), 1 = inner (about x).
struct SideConvention {
  std::array<RodPort, 2> forward_actuators;  // actuator slot -> rod, with the reading's signs
  std::array<SignTriple, 2> forward_joints;  // signs on the (outer, inner) results
  std::array<SignTriple, 2> inverse_joints;  // signs on the (outer, inner) arguments
  std::array<RodPort, 2> inverse_actuators;  // result slot <- rod, with the result's signs
  std::size_t forward_network;               // network member that forward evaluates
};

enum class Side { left, right };

// "left" and "right" exactly (case matters); anything else has no side.
std::optional<Side> side_from_text(std::string_view type);

// Two actuators' values in the variant's interface slot order.
struct ActuatorValues {
  std::array<double, 2> position_deg{};
  std::array<double, 2> velocity_deg_s{};
  std::array<double, 2> torque_nm{};
};

// Two joint values, slot 0 the outer angle (about y), slot 1 the inner angle (about x).
struct JointValues {
  std::array<double, 2> position_deg{};
  std::array<double, 2> velocity_deg_s{};
  std::array<double, 2> torque_nm{};
};

// A pose as the engine computes with it: the outer angle (about y) and the inner angle (about
// x) in radians, in the frame inverse works in (the side's signs of both directions applied).
// forward hands out the pose it measured and inverse_at takes it back, so a measured pose is not
// turned into degrees and back again.
struct EnginePose {
  double outer_rad = 0.0;
  double inner_rad = 0.0;
};

// Every failure of a conversion; the robots catch this family around inverse.
class LinkageSolveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The commanded pose cannot be reached: a rod cannot span the distance to its crank, or the
// closed form's root does not close the rod.
class LinkageOutOfReachError : public LinkageSolveError {
 public:
  using LinkageSolveError::LinkageSolveError;
};

// J_theta or the rate map J is exactly singular.
class LinkageSingularError : public LinkageSolveError {
 public:
  using LinkageSolveError::LinkageSolveError;
};

// The solver was built with a side word other than "left" or "right".
class LinkageNoSideError : public LinkageSolveError {
 public:
  using LinkageSolveError::LinkageSolveError;
};

// Rotation about y by angle_radian: rows (c, 0, s), (0, 1, 0), (-s, 0, c).
Eigen::Matrix3d single_radian_rotation_matrix(double angle_radian);

// Ry(pitch) * Rx(roll): applied to a vector, roll acts first, then pitch.
Eigen::Matrix3d radian_to_rotation_matrix(double roll, double pitch);

// The fitted network: two angles in radians to two angles in radians (output 0 is the inner
// angle, output 1 the outer angle). Unclamped; saturating hidden units give finite results.
std::array<double, 2> evaluate_fk_network(const NetworkMember& member,
                                          const NetworkWeights& weights, double crank_1_rad,
                                          double crank_2_rad);

// 2x2 map from joint rates (inner, outer) to crank rates (rod 1, rod 2) at one configuration.
// Throws LinkageSingularError when J_theta has a zero diagonal entry.
Eigen::Matrix2d linkage_jacobian(const LinkageGeometry& geometry, double outer_rad,
                                 const Eigen::Vector3d& target_rc1,
                                 const Eigen::Vector3d& target_rc2, double crank_1_rad,
                                 double crank_2_rad);

class ParallelLinkage {
 public:
  // A null geometry or convention gives a solver without side: forward and inverse throw
  // LinkageNoSideError. A null weights pointer makes fk_nnfit throw as well.
  struct Configuration {
    const LinkageGeometry* geometry = nullptr;
    const NetworkWeights* weights = nullptr;
    const SideConvention* convention = nullptr;
    std::span<const NetworkMember> networks;
    // Take the squared crank condition's other root where the first leaves a rod open (wrists).
    bool closing_root_fallback = false;
  };

  explicit ParallelLinkage(const Configuration& configuration);

  bool has_side() const { return geometry_ != nullptr && convention_ != nullptr; }
  const LinkageGeometry& geometry() const;
  const NetworkWeights& weights() const;
  std::span<const NetworkMember> networks() const { return networks_; }

  // Network member `member` on this solver's weights.
  std::array<double, 2> fk_nnfit(std::size_t member, double crank_1_rad, double crank_2_rad) const;

  // Closed-form crank angles (rod 1, rod 2) in radians for a pose in radians, offset removed.
  std::array<double, 2> crank_angles(double inner_rad, double outer_rad) const;

  // With `pose`, the pose measured is also stored there, in the engine's frame and unit.
  JointValues forward(const ActuatorValues& actuators, EnginePose* pose = nullptr) const;
  ActuatorValues inverse(const JointValues& joints) const;
  // inverse at a pose forward gave: `joints.position_deg` is not read, the rates and torques
  // are. Called every tick: no allocation.
  ActuatorValues inverse_at(const EnginePose& pose, const JointValues& joints) const;
  // The actuators' positions (interface slots, degrees) that inverse gives for a pose
  // (interface slots, degrees), bit for bit; none where inverse would throw (out of reach,
  // singular, no side). Throws nothing and allocates nothing: a bound asks it many times.
  std::optional<std::array<double, 2>> inverse_position(
      const std::array<double, 2>& position_deg) const noexcept;

 private:
  void require_side() const;

  const LinkageGeometry* geometry_;
  const NetworkWeights* weights_;
  const SideConvention* convention_;
  std::span<const NetworkMember> networks_;
  bool closing_root_fallback_ = false;
};

}  // namespace velmora_qvx::algorithm::qv1
