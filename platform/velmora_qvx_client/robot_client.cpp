/*
 * Talks to a robot server over a zenoh session: it keeps the latest published states, streams
 * joint commands and wraps the request-reply services. Samples enter through on_state(), which
 * files them in a table that the state readers copy from under state_mutex. Commands leave through
 * Impl::put(), which reuses one publisher per key, and services go through query(), which returns
 * the first reply or throws. A timed joint move is a stream of position commands, played on the
 * caller's thread or on a background thread that the next move_joints() or close() stops and
 * joins.
 */
#include "velmora_qvx_client/robot_client.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <stop_token>
#include <thread>

#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/sdk/core/exceptions.hpp"
#include "velmora_qvx/sdk/core/key_error.hpp"
#include "velmora_qvx/sdk/core/logger.hpp"
#include "velmora_qvx/sdk/core/ndarray.hpp"
#include "velmora_qvx/sdk/core/protocol.hpp"

namespace velmora_qvx_client {
namespace {

namespace zn = velmora_ffi::zenoh;
using velmora_qvx::sdk::NdArray;
using velmora_qvx::sdk::Serde;

// Published joint positions and velocities are scaled by this on reading, while position commands
// are kept in rad: 90 degrees becomes about 1.571.
constexpr double kRadPerDeg = std::numbers::pi / 180.0;
constexpr std::chrono::milliseconds kMovePeriod{5};
namespace keys = velmora_qvx::sdk::protocol;
using keys::kGainNames;

// One key segment without zenoh's special characters.
bool valid_segment(std::string_view s) {
  // Frame names from callers are checked with this before they enter a key: a '/' would add a
  // segment, and a '*' would turn the key into a pattern.
  return !s.empty() && s.find_first_of("/*$?#") == std::string_view::npos;
}

// Walks the segments between slashes. For "lab/qv" it checks "lab" (0 to 3), then "qv" (4 to 6),
// and stops as start becomes 7, past the size of 6. "a//b" fails on its empty middle segment.
bool valid_namespace(std::string_view ns) {
  if (ns.empty() || ns.front() == '/' || ns.back() == '/') return false;
  std::size_t start = 0;
  while (start <= ns.size()) {
    const auto end = std::min(ns.find('/', start), ns.size());
    if (!valid_segment(ns.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// Turns a failed conversion into an invalid_argument that names the offending input through
// `what`, and refuses NaN and infinity.
Eigen::VectorXd finite_vector(const Value& value, std::string_view what) {
  Eigen::VectorXd v;
  try {
    v = value.to_vector();
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string(what) + " must be a sequence of numbers: " + e.what());
  }
  if (!v.allFinite())
    throw std::invalid_argument(std::string(what) + " holds a value that is not finite");
  return v;
}

void require_finite(const Eigen::MatrixXd& m, std::string_view what) {
  if (!m.allFinite())
    throw std::invalid_argument(std::string(what) + " holds a value that is not finite");
}

Value array_value(const Eigen::MatrixXd& m) {
  return m.cols() == 1 ? Value(NdArray::from_vector(m.col(0))) : Value(NdArray::from_matrix(m));
}

// The shape is checked on the dynamic matrix first, because a fixed 4x4 Eigen matrix cannot take
// another size.
Eigen::Matrix4d pose_of(const Value& value) {
  const Eigen::MatrixXd m = value.to_matrix();
  if (m.rows() != 4 || m.cols() != 4) {
    throw std::invalid_argument("The server replied a pose that is not 4x4");
  }
  return m;
}

// front() is reached only after a ':' was found, so not on an empty string. An address that
// already starts with '[' is left as it is.
std::string endpoint_of(const RobotClientSettings& s) {
  // An IPv6 literal goes in brackets in a locator.
  const bool v6 = s.server_ip.find(':') != std::string::npos && s.server_ip.front() != '[';
  return "tcp/" + (v6 ? "[" + s.server_ip + "]" : s.server_ip) + ":" + std::to_string(s.port);
}

}  // namespace

//---- RobotStates ------------------------------------------------------------------------------

const Eigen::VectorXd* RobotStates::find(std::string_view type, std::string_view name) const {
  // The returned pointer leads into entries_, and a later set() may overwrite or move what it
  // points to, so RobotClient uses it only while holding state_mutex.
  for (const auto& e : entries_) {
    if (e.type == type && e.name == name) return &e.reading;
  }
  return nullptr;
}

// Throws KeyError while no reading of that type and name has been stored.
const Eigen::VectorXd& RobotStates::at(std::string_view type, std::string_view name) const {
  if (const auto* reading = find(type, name)) return *reading;
  throw velmora_qvx::sdk::KeyError("'" + std::string(type) + "/" + std::string(name) + "'");
}

void RobotStates::set(std::string_view type, std::string_view name,
                      const Eigen::VectorXd& reading) {
  // Overwriting in place keeps at most one entry per type and name, so the table does not grow
  // with the number of samples.
  for (auto& e : entries_) {
    if (e.type == type && e.name == name) {
      e.reading = reading;
      return;
    }
  }
  entries_.push_back({std::string(type), std::string(name), reading});
}

//---- RobotClient ------------------------------------------------------------------------------

struct RobotClient::Impl {
  RobotClientSettings settings;
  std::string prefix;
  std::optional<zn::Session> session;
  std::vector<zn::Subscriber> subscribers;

  mutable std::mutex state_mutex;
  mutable std::condition_variable state_cv;
  RobotStates states;

  std::mutex publisher_mutex;
  std::map<std::string, zn::Publisher, std::less<>> publishers;

  // The background move and the position this client last commanded (rad, every joint).
  std::mutex move_mutex;
  std::jthread mover;
  std::optional<Eigen::VectorXd> last_position;

  std::mutex close_mutex;
  bool closed = false;

  void on_state(const zn::SampleView& sample) {
    // "<prefix>/<type>/<name>"
    std::string_view key = sample.key_expr;
    // With prefix "qv", the key "qv/joint/position" loses three characters and leaves
    // "joint/position", which splits into type "joint" and name "position". The size test
    // guarantees that there is something left after the prefix and its slash.
    if (key.size() <= prefix.size() + 1 || key.substr(0, prefix.size()) != prefix) return;
    key.remove_prefix(prefix.size() + 1);
    const auto slash = key.find('/');
    if (slash == std::string_view::npos) return;
    Eigen::VectorXd reading;
    // Unpacking comes before the lock and before the table is touched, so a malformed sample
    // leaves the previous reading in place and its exception does not escape into the subscriber's
    // callback.
    try {
      reading = Serde::unpack(sample.payload).to_vector();
    } catch (const std::exception& e) {
      velmora_qvx::sdk::Logger::instance().debug("Ignored a state sample on '" +
                                                 velmora_qvx::base::log_text(sample.key_expr) +
                                                 "': " + velmora_qvx::base::log_text(e.what()));
      return;
    }
    {
      std::lock_guard lock(state_mutex);
      states.set(key.substr(0, slash), key.substr(slash + 1), reading);
    }
    // Wakes wait_for_states() on every stored sample; its predicate decides whether the sample was
    // the one it waits for.
    state_cv.notify_all();
  }

  zn::Session& open_session() {
    std::lock_guard lock(close_mutex);
    // close() sets `closed` under the same mutex, so a command or query begun after it gets a
    // logic_error.
    if (closed || !session) throw std::logic_error("RobotClient is closed");
    return *session;
  }

  void put(std::string_view suffix, const Value& payload) {
    const auto bytes = Serde::pack(payload);
    const std::string key = prefix + std::string(suffix);
    // open_session() has released close_mutex before publisher_mutex is taken. close() holds
    // close_mutex while it takes publisher_mutex, so nesting them the other way round here could
    // deadlock.
    auto& s = open_session();
    std::lock_guard lock(publisher_mutex);
    auto it = publishers.find(key);
    if (it == publishers.end()) {
      // Commands stream at the control rate: the newest one counts, a stale one may go.
      it = publishers
               .emplace(key, s.declare_publisher(key, zn::Priority::real_time,
                                                 zn::CongestionControl::drop))
               .first;
    }
    // Publishing stays under publisher_mutex, so close() cannot clear the map while a publisher
    // from it is in use.
    it->second.put(bytes);
  }

  // Moves the thread out under the lock but joins it after releasing the lock: the mover takes
  // move_mutex in send_position(), so joining while holding it would deadlock. With no move ever
  // started, `old` is not joinable and nothing happens.
  void stop_move() {
    std::jthread old;
    {
      std::lock_guard lock(move_mutex);
      old = std::move(mover);
    }
    if (old.joinable()) {
      old.request_stop();
      old.join();
    }
  }

  void send_position(const Eigen::VectorXd& q) {
    {
      // Recorded at each step, so a move that is cut short leaves the last commanded point as the
      // start of the next one.
      std::lock_guard lock(move_mutex);
      last_position = q;
    }
    put(std::string(keys::kJointCommandKey) + "position", Value(NdArray::from_vector(q)));
  }

  // Plays the straight line from `from` to `to` over `duration` seconds, one command every
  // 5 ms on absolute deadlines, the last one exactly `to`.
  void play(const Eigen::VectorXd& from, const Eigen::VectorXd& to, double duration,
            std::stop_token stop) {
    const velmora_qvx::sdk::Trajectory line{from, to, duration};
    const auto start = std::chrono::steady_clock::now();
    // Rounds up to whole periods: 0.012 s / 0.005 s = 2.4 gives 3 steps, with commands at 5, 10
    // and 15 ms. A zero duration would give no steps and send nothing.
    const auto steps =
        static_cast<long>(std::ceil(duration / std::chrono::duration<double>(kMovePeriod).count()));
    std::mutex m;
    std::condition_variable_any cv;
    for (long k = 1; k <= steps; ++k) {
      {
        std::unique_lock lock(m);
        // Nothing notifies `cv` and the predicate stays false, so the wait ends at the deadline or
        // on a stop request. Counting deadlines from `start` keeps one late wake-up from delaying
        // the steps after it.
        cv.wait_until(lock, stop, start + k * kMovePeriod, [] { return false; });
        if (stop.stop_requested()) return;
      }
      // Step 2 samples the line at 2 * 5 / 1000 = 0.010 s. The final step sends `to` itself, so
      // the end point does not depend on interpolation or rounding.
      send_position(k == steps ? to
                               : line.at(static_cast<double>(k) * kMovePeriod.count() / 1000.0));
    }
  }
};

RobotClient::RobotClient() : RobotClient(RobotClientSettings{}) {}

// Settings not named here keep their defaults.
RobotClient::RobotClient(std::optional<std::string> namespace_, std::string server_ip)
    : RobotClient(RobotClientSettings{.namespace_ = std::move(namespace_),
                                      .server_ip = std::move(server_ip)}) {}

RobotClient::RobotClient(RobotClientSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  // A namespace given in the settings takes precedence over the environment. An invalid one throws
  // below, whereas an invalid environment value is passed over.
  impl_->prefix = impl_->settings.namespace_.value_or(_retrieve_namespace());
  if (!valid_namespace(impl_->prefix)) {
    throw velmora_qvx::sdk::VelmoraValueError(
        "Invalid namespace '" + velmora_qvx::base::log_text(impl_->prefix) +
        "': one or more key segments without '*', '$', '?' or '#'");
  }
  if (impl_->settings.server_ip.empty()) {
    throw velmora_qvx::sdk::VelmoraValueError("The server address is empty");
  }
  const std::string endpoint = endpoint_of(impl_->settings);
  try {
    // A client dials the server; its own listener, which zenoh's peer mode always opens (on a
    // port of every interface when given none), is on a port of loopback. zenoh's client mode
    // would open none, but its routing tables outlive a closed session. No scouting leaves the
    // host.
    impl_->session = zn::Session::open({{"mode", R"("peer")"},
                                        {"listen/endpoints", R"(["tcp/127.0.0.1:0"])"},
                                        {"connect/endpoints", "[\"" + endpoint + "\"]"},
                                        // One attempt; a server that is not there is an error.
                                        {"connect/timeout_ms", "0"},
                                        {"connect/exit_on_failure", "true"},
                                        {"scouting/multicast/enabled", "false"},
                                        {"scouting/gossip/enabled", "false"}});
  } catch (const zn::ZenohError& e) {
    throw velmora_qvx::sdk::VelmoraConnectionError("Cannot reach the robot server at " + endpoint +
                                                   ": " + e.what());
  }
  for (const auto type : keys::kStateTypes) {
    impl_->subscribers.push_back(impl_->session->declare_subscriber(
        impl_->prefix + "/" + std::string(type) + "/*",
        [impl = impl_.get()](const zn::SampleView& sample) { impl->on_state(sample); }));
  }
}

RobotClient::~RobotClient() {
  // A destructor is noexcept by default, so an exception leaving it would end the process.
  try {
    close();
  } catch (...) {
    // Closing a session that is already gone has nothing left to release.
  }
}

std::string RobotClient::_retrieve_namespace() {
  // An unset or malformed variable falls back to "qv" without an error.
  if (const char* env = std::getenv("VELMORA_QVX_NAMESPACE")) {
    if (valid_namespace(env)) return env;
  }
  return "qv";
}

const std::string& RobotClient::prefix() const { return impl_->prefix; }

//---- published state ----

RobotStates RobotClient::states() const {
  // The caller gets its own copy, which later samples do not change.
  std::lock_guard lock(impl_->state_mutex);
  return impl_->states;
}

Eigen::VectorXd RobotClient::joint_positions() const {
  std::lock_guard lock(impl_->state_mutex);
  // The product is evaluated into the returned vector before the lock is released, so no reference
  // into the table gets out. Throws KeyError until a first position sample has arrived.
  return impl_->states.at("joint", "position") * kRadPerDeg;
}

Eigen::VectorXd RobotClient::joint_velocity() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->states.at("joint", "velocity") * kRadPerDeg;
}

Eigen::VectorXd RobotClient::joint_current() const {
  std::lock_guard lock(impl_->state_mutex);
  // Currents are returned as published, without the degree conversion of positions and velocities.
  return impl_->states.at("joint", "current");
}

// Returns at once when a joint position is already stored, and false when the timeout passes
// first. Velocity and current may still be missing after a true result.
bool RobotClient::wait_for_states(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->state_mutex);
  return impl_->state_cv.wait_for(
      lock, timeout, [&] { return impl_->states.find("joint", "position") != nullptr; });
}

//---- streamed commands ----

void RobotClient::control_joints(std::string_view control_type, const Value& commands) {
  // The type becomes the last part of the command's key, so an unknown one is refused before
  // anything is sent.
  if (!velmora_qvx::sdk::control_interfaces_from_value(control_type)) {
    throw std::invalid_argument("Invalid control type: " +
                                velmora_qvx::base::log_text(control_type));
  }
  const Eigen::VectorXd values = finite_vector(commands, "A joint command");
  // A later move_joints() starts from this vector, so position commands have to cover every joint,
  // in rad.
  if (control_type == "position") {
    {
      std::lock_guard lock(impl_->move_mutex);
      impl_->last_position = values;
    }
  }
  // `values` serves only the check and the memory above; the caller's own value is what gets
  // packed.
  impl_->put(std::string(keys::kJointCommandKey) + std::string(control_type), commands);
}

void RobotClient::move_joints(const ControlGroup& group, const Eigen::VectorXd& positions,
                              double duration, bool blocking, AngleUnit unit) {
  // A group with start 5 and count 3 becomes joints 5, 6 and 7.
  std::vector<int> joints(static_cast<std::size_t>(group.count));
  for (int i = 0; i < group.count; ++i) joints[static_cast<std::size_t>(i)] = group.start + i;
  move_joints(joints, positions, duration, blocking, unit);
}

void RobotClient::move_joints(std::span<const int> joints, const Eigen::VectorXd& positions,
                              double duration, bool blocking, AngleUnit unit) {
  if (static_cast<std::size_t>(positions.size()) != joints.size()) {
    throw std::invalid_argument("move_joints: " + std::to_string(joints.size()) + " joints but " +
                                std::to_string(positions.size()) + " positions");
  }
  require_finite(positions, "A joint target");
  if (!std::isfinite(duration) || duration < 0.0) {
    throw std::invalid_argument("move_joints: the duration must be a finite number >= 0");
  }
  // Both branches must have one type, hence the explicit VectorXd around the Eigen product.
  const Eigen::VectorXd targets =
      unit == AngleUnit::kDegrees ? Eigen::VectorXd(positions * kRadPerDeg) : positions;
  // The old mover is joined before last_position is read; otherwise it could send further points
  // and the new line would not start where the old one ended.
  impl_->stop_move();

  // The whole-body vector this move starts from.
  std::optional<Eigen::VectorXd> from;
  {
    std::lock_guard lock(impl_->move_mutex);
    from = impl_->last_position;
  }
  // Without an earlier position command the move starts from the measured joints, waiting up to
  // query_timeout for the first sample.
  if (!from) {
    if (!wait_for_states(impl_->settings.query_timeout)) {
      throw velmora_qvx::sdk::VelmoraTimeoutError("No joint positions published under '" +
                                                  impl_->prefix + "' yet");
    }
    from = joint_positions();
  }
  // Joints that are not listed hold their starting value, and for a joint listed twice the later
  // target wins. The range check needs the body's size, so it comes after the old move has been
  // stopped.
  Eigen::VectorXd to = *from;
  for (std::size_t k = 0; k < joints.size(); ++k) {
    const int j = joints[k];
    if (j < 0 || j >= to.size()) {
      throw std::invalid_argument("move_joints: joint " + std::to_string(j) + " out of range (" +
                                  std::to_string(to.size()) + " joints)");
    }
    to[j] = targets[static_cast<Eigen::Index>(k)];
  }
  // Handled apart because play() sends no command for a zero duration.
  if (duration == 0.0) {
    impl_->send_position(to);
  } else if (blocking) {
    // A default stop_token never signals a stop, so a blocking move runs to its end unless a send
    // throws, and that exception reaches the caller.
    impl_->play(*from, to, duration, std::stop_token{});
  } else {
    std::lock_guard lock(impl_->move_mutex);
    // The end points are captured by value because this call returns while the thread still runs.
    // The plain Impl pointer relies on close() joining the mover before Impl is destroyed.
    impl_->mover = std::jthread([impl = impl_.get(), from = *from, to,
                                 duration](std::stop_token stop) {
      // An exception leaving a thread's function would terminate the process, so a failed send is
      // logged and ends the move.
      try {
        impl->play(from, to, duration, stop);
      } catch (const std::exception& e) {
        velmora_qvx::sdk::Logger::instance().error(std::string("move_joints stopped: ") + e.what());
      }
    });
  }
}

void RobotClient::control_impedance(const velmora_qvx::sdk::GravityCompensationMsg& message) {
  require_finite(message.position.to_vector(), "An impedance target");
  impl_->put(keys::kImpedanceKey, message.to_value());
}

//---- services ----

Value RobotClient::query(std::string_view suffix, const std::optional<Value>& payload,
                         std::optional<std::chrono::milliseconds> timeout) {
  const std::string selector = impl_->prefix + std::string(suffix);
  // Declared outside the call because the span given to get() only refers to these bytes.
  std::optional<std::vector<std::uint8_t>> bytes;
  if (payload) bytes = Serde::pack(*payload);
  auto& session = impl_->open_session();
  const auto replies =
      bytes ? session.get(selector, std::span<const std::uint8_t>(*bytes),
                          timeout.value_or(impl_->settings.query_timeout))
            : session.get(selector, std::nullopt, timeout.value_or(impl_->settings.query_timeout));
  const zn::Reply* sample = nullptr;
  // Every reply is looked at: an error reply throws even when it follows a good one, and otherwise
  // the first good reply is the result.
  for (const auto& reply : replies) {
    if (!reply.ok) throw ServiceError(reply.payload_text());
    if (sample == nullptr) sample = &reply;
  }
  if (sample == nullptr) {
    throw velmora_qvx::sdk::VelmoraTimeoutError("No reply from the robot server on '" + selector +
                                                "'");
  }
  return Serde::unpack(std::span<const std::uint8_t>(sample->payload));
}

Value RobotClient::robot_info() { return query(keys::kInfoKey); }

void RobotClient::set_enable(bool enable) {
  // Any reply other than the string "OK" counts as a failure.
  const Value reply = query(keys::kEnableKey, Value(enable ? "ON" : "OFF"));
  if (!reply.is_str() || reply.as_str() != "OK") {
    throw ServiceError("Unexpected reply to /control/enable");
  }
}

void RobotClient::calibrate_sensors() {
  // The reply's value is dropped, but an error reply or a timeout still throws from query().
  query(keys::kSetHomeKey, std::nullopt, impl_->settings.long_query_timeout);
}

void RobotClient::reboot() {
  query(keys::kRebootKey, std::nullopt, impl_->settings.long_query_timeout);
}

Value RobotClient::gains() { return query(keys::kGainsKey); }

Value RobotClient::set_gains(const Gains& gains) {
  // The index pairs these pointers with kGainNames, so both must keep the same order and length.
  const std::optional<Value>* entries[] = {&gains.position_control_kp, &gains.velocity_control_kp,
                                           &gains.velocity_control_ki, &gains.pd_control_kp,
                                           &gains.pd_control_kd};
  Value::Map map;
  for (std::size_t i = 0; i < std::size(kGainNames); ++i) {
    // Gains left unset are omitted from the request; with none set, an empty map is sent.
    if (!*entries[i]) continue;
    // Called for its exception only; the caller's value goes out unchanged.
    finite_vector(**entries[i], kGainNames[i]);
    map.emplace_back(Value(kGainNames[i]), **entries[i]);
  }
  return query(keys::kGainsKey, Value(std::move(map)));
}

Value RobotClient::control_modes() { return query(keys::kModesKey); }

Value RobotClient::set_control_modes(std::span<const ControlMode> control_mode) {
  Value::Array modes;
  modes.reserve(control_mode.size());
  // Modes travel as integers in the caller's order.
  for (const auto m : control_mode) modes.emplace_back(static_cast<int>(m));
  return query(keys::kModesKey, Value(std::move(modes)));
}

std::vector<std::string> RobotClient::tf_list() {
  const Value reply = query(std::string(keys::kTfKey) + "/list");
  std::vector<std::string> names;
  for (const auto& name : reply.as_array()) names.push_back(name.as_str());
  return names;
}

Eigen::Matrix4d RobotClient::tf(std::string_view frame, const std::optional<Eigen::VectorXd>& q) {
  // The frame becomes a key segment, so it is checked before it can change which key is queried.
  if (!valid_segment(frame)) throw std::invalid_argument("Invalid frame name");
  // Stays empty when no configuration is given, and the query then carries no payload.
  std::optional<Value> payload;
  if (q) {
    require_finite(*q, "A joint configuration");
    payload = Value(NdArray::from_vector(*q));
  }
  return pose_of(query(std::string(keys::kTfKey) + "/" + std::string(frame), payload));
}

Eigen::Matrix4d RobotClient::tf(std::string_view from_frame, std::string_view to_frame,
                                const std::optional<Eigen::VectorXd>& q) {
  if (!valid_segment(from_frame) || !valid_segment(to_frame)) {
    throw std::invalid_argument("Invalid frame name");
  }
  std::optional<Value> payload;
  if (q) {
    require_finite(*q, "A joint configuration");
    payload = Value(NdArray::from_vector(*q));
  }
  return pose_of(
      query(std::string(keys::kTfKey) + "/" + std::string(from_frame) + "/" + std::string(to_frame),
            payload));
}

std::vector<Eigen::Matrix4d> RobotClient::forward_kinematics(
    const std::vector<std::string>& chain_names, const std::optional<Eigen::VectorXd>& q) {
  Value::Array names(chain_names.begin(), chain_names.end());
  Value::Map request{{Value("chain_names"), Value(std::move(names))}};
  // "q" is left out of the map when absent instead of being sent as an empty value.
  if (q) {
    require_finite(*q, "A joint configuration");
    request.emplace_back(Value("q"), Value(NdArray::from_vector(*q)));
  }
  const Value reply = query(keys::kForwardKinematicsKey, Value(std::move(request)));
  std::vector<Eigen::Matrix4d> poses;
  for (const auto& pose : reply.as_array()) poses.push_back(pose_of(pose));
  return poses;
}

Eigen::VectorXd RobotClient::inverse_kinematics(const InverseKinematicsRequest& request) {
  if (request.targets.size() != request.chain_names.size()) {
    throw std::invalid_argument("inverse_kinematics: one target per chain name");
  }
  Value::Array targets;
  for (const auto& target : request.targets) {
    if (!target) {
      // An empty value holds the place of a missing target, so targets and chain names keep
      // matching by index.
      targets.emplace_back();
      continue;
    }
    require_finite(*target, "An inverse kinematics target");
    // A 1x7 row and a 7x1 column both count as a pose, and reshaped() turns either into a column.
    // A 4x4 matrix has 16 values, so the two forms cannot be confused.
    const bool pose7 = target->size() == 7 && (target->cols() == 1 || target->rows() == 1);
    if (!pose7 && !(target->rows() == 4 && target->cols() == 4)) {
      throw std::invalid_argument("inverse_kinematics: a target is a 7-value pose or 4x4");
    }
    targets.push_back(pose7 ? Value(NdArray::from_vector(target->reshaped()))
                            : array_value(*target));
  }
  Value::Map map{{Value("chain_names"),
                  Value(Value::Array(request.chain_names.begin(), request.chain_names.end()))},
                 {Value("targets"), Value(std::move(targets))},
                 {Value("convergence_threshold"), Value(request.convergence_threshold)}};
  if (request.dt) map.emplace_back(Value("dt"), Value(*request.dt));
  // Optional entries are added only when set, and "move" only when true. A request that moves the
  // robot also gets the longer timeout below.
  if (request.move) map.emplace_back(Value("move"), Value(true));
  if (request.velocity_scaling_factor) {
    map.emplace_back(Value("velocity_scaling_factor"), Value(*request.velocity_scaling_factor));
  }
  const Value reply =
      query(keys::kInverseKinematicsKey, Value(std::move(map)),
            request.move ? impl_->settings.long_query_timeout : impl_->settings.query_timeout);
  return reply.to_vector();
}

std::vector<std::vector<TrajectorySample>> RobotClient::movej(
    const velmora_qvx::sdk::MovejMsg& request) {
  const Value reply = query(keys::kMovejKey, request.to_value());
  std::vector<std::vector<TrajectorySample>> trajectories;
  // The reply nests three deep: trajectories, their samples, and a pair of vectors per sample. The
  // pair's size is checked before its two elements are indexed.
  for (const auto& trajectory : reply.as_array()) {
    auto& samples = trajectories.emplace_back();
    for (const auto& sample : trajectory.as_array()) {
      const auto& pair = sample.as_array();
      if (pair.size() != 2) throw std::invalid_argument("A trajectory sample is not a pair");
      samples.emplace_back(pair[0].to_vector(), pair[1].to_vector());
    }
  }
  return trajectories;
}

std::vector<Eigen::VectorXd> RobotClient::movel(const velmora_qvx::sdk::MovelMsg& request) {
  const Value reply = query(keys::kMovelKey, request.to_value());
  std::vector<Eigen::VectorXd> path;
  for (const auto& q : reply.as_array()) path.push_back(q.to_vector());
  return path;
}

void RobotClient::close() {
  if (!impl_) return;
  // Must come before close_mutex is taken: the mover locks that mutex in open_session(), so
  // joining it while holding the lock would deadlock.
  impl_->stop_move();
  std::lock_guard lock(impl_->close_mutex);
  // Makes a second call harmless, such as the destructor's after an explicit close().
  if (impl_->closed) return;
  impl_->closed = true;
  {
    // Waits for a put() that is publishing. Publishers and subscribers are dropped before the
    // session they were declared on is closed.
    std::lock_guard publishers(impl_->publisher_mutex);
    impl_->publishers.clear();
  }
  impl_->subscribers.clear();
  if (impl_->session) impl_->session->close();
}

}  // namespace velmora_qvx_client
