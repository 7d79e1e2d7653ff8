#include "velmora_qvx/sdk/motor/motor_server.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/sdk/core/logger.hpp"
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"
#include "velmora_qvx/sdk/core/utils.hpp"
#include "velmora_qvx/sdk/velmora_works/discovery.hpp"
#include "velmora_qvx/sdk/velmora_works/errors.hpp"
#include "velmora_qvx/sdk/velmora_works/json_depth.hpp"

namespace velmora_qvx::sdk::motor {

namespace vw = velmora_works;
using Clock = std::chrono::steady_clock;

std::string_view value(MotorStatus status) {
  switch (status) {
    case MotorStatus::UNKNOWN:
      return "unknown";
    case MotorStatus::DISABLED:
      return "disabled";
    case MotorStatus::ENABLED:
      return "enabled";
  }
  return "unknown";
}

namespace {

// The service logs through the SDK facade; keys, selectors and payloads from the querier go in
// through log_text/log_bytes only.
Logger& log() { return Logger::instance(); }
using base::log_bytes;
using base::log_text;

// The three set-point kinds: index in a reading, mode packet and set packet.
struct SetPointKind {
  std::string_view name;
  int idx;
  vw::ZDFastIdentifier mode;
  vw::ZDFastIdentifier set;
};
constexpr SetPointKind kKinds[] = {
    {"position", 0, vw::ZDFastIdentifier::MODE_POSITION, vw::ZDFastIdentifier::SET_POSITION},
    {"velocity", 1, vw::ZDFastIdentifier::MODE_VELOCITY, vw::ZDFastIdentifier::SET_VELOCITY},
    {"torque", 2, vw::ZDFastIdentifier::MODE_TORQUE, vw::ZDFastIdentifier::SET_TORQUE},
};

const SetPointKind* find_kind(std::string_view name) {
  for (const auto& k : kKinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

vw::Bytes fast_packet(vw::ZDFastIdentifier ident, std::vector<vw::FastValue> payload = {}) {
  return vw::ZDFastProtocol{ident, std::move(payload), std::nullopt}.encode();
}

vw::Bytes json_request(vw::RequestMethodType method, std::string path) {
  return vw::ZDProtocol(method, std::move(path)).encode();
}

// A key's last piece as an integer: decimal digits with an optional sign, leading zeros and
// surrounding white space allowed.
std::optional<std::int64_t> parse_motor_id(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -id : id;
}

// A set-point from a decoded payload: a number (a boolean counts as 0 or 1), or a text or
// bytes holding a number in decimal or exponent notation. Only values a device can take as a
// single-precision float are accepted: finite and within its range.
std::optional<double> set_point_value(const Value& v) {
  double x = 0.0;
  switch (v.type()) {
    case Value::Type::kBool:
      x = v.as_bool() ? 1.0 : 0.0;
      break;
    case Value::Type::kInt:
    case Value::Type::kUint:
    case Value::Type::kFloat:
      x = v.as_double();
      break;
    case Value::Type::kStr:
    case Value::Type::kBin: {
      std::string text = v.type() == Value::Type::kStr
                             ? v.as_str()
                             : std::string(v.as_bytes().begin(), v.as_bytes().end());
      std::string_view t = text;
      const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
      while (!t.empty() && blank(t.front())) t.remove_prefix(1);
      while (!t.empty() && blank(t.back())) t.remove_suffix(1);
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      if (t.empty()) return std::nullopt;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
      if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
      break;
    }
    default:
      return std::nullopt;
  }
  if (!std::isfinite(x) || std::abs(x) > std::numeric_limits<float>::max()) return std::nullopt;
  return x;
}

// A JSON value from a device, as the payload codec's value.
Value to_value(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null:
      return Value();
    case T::boolean:
      return Value(j.get<bool>());
    case T::number_integer:
      return Value(j.get<std::int64_t>());
    case T::number_unsigned:
      return Value(j.get<std::uint64_t>());
    case T::number_float:
      return Value(j.get<double>());
    case T::string:
      return Value(j.get<std::string>());
    case T::array: {
      Value::Array a;
      for (const auto& e : j) a.push_back(to_value(e));
      return Value(std::move(a));
    }
    case T::object: {
      Value::Map m;
      for (const auto& [k, e] : j.items()) m.emplace_back(Value(k), to_value(e));
      return Value(std::move(m));
    }
    default:
      throw std::invalid_argument("JSON value without a MessagePack form");
  }
}

// Whether the selector's parameters hold zenoh's "_anyke" (any value but "false").
bool accepts_any_replies(std::string_view parameters) {
  while (!parameters.empty()) {
    const auto amp = parameters.find('&');
    const std::string_view item = parameters.substr(0, amp);
    const auto eq = item.find('=');
    if (item.substr(0, eq) == "_anyke") {
      return eq == std::string_view::npos || item.substr(eq + 1) != "false";
    }
    if (amp == std::string_view::npos) break;
    parameters.remove_prefix(amp + 1);
  }
  return false;
}

const std::vector<std::uint8_t>& status_ok_payload() {
  static const std::vector<std::uint8_t> payload =
      Serde::pack(Value(Value::Map{{Value("status"), Value(ServiceStatus::OK)}}));
  return payload;
}

}  // namespace

MotorServer::MotorServer() : MotorServer(MotorServerSettings{}) {}

MotorServer::MotorServer(MotorServerSettings settings)
    : velmora_qvx_client::ZenohSession(settings.prefix, settings.zenoh_config),
      settings_(std::move(settings)),
      sock_(settings_.device_link.address_map),
      replies_(sock_, settings_.device_link.socket_timeout_s,
               settings_.device_link.max_queued_per_endpoint, settings_.device_link.max_endpoints),
      discovered_(std::make_shared<const DeviceMap>()) {
  // Commands go to single devices only, so the socket does not permit broadcast.
  sock_.set_reuse_address(true);
  sock_.bind(settings_.device_link.bind_ip, 0);
  replies_.start();
  for (const auto command : kCommands) {
    const std::string key = prefix() + "/motor/" + std::string(command) + "/*";
    services_.emplace(std::string(command),
                      session().declare_queryable(key, [this](velmora_ffi::zenoh::Query query) {
                        service_callback(query);
                      }));
  }
}

MotorServer::~MotorServer() {
  services_.clear();
  running_ = false;
  pause_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MotorServer::start() {
  if (started_) throw std::logic_error("MotorServer: polling was started before");
  started_ = true;
  running_ = true;
  thread_ = std::thread([this] { update_readings(); });
}

void MotorServer::stop() {
  running_ = false;
  pause_cv_.notify_all();
  if (!started_) throw std::logic_error("MotorServer: polling was never started");
  if (thread_.joinable()) thread_.join();
}

void MotorServer::discover() {
  std::vector<vw::VelmoraServer> found;
  try {
    found = vw::discover_servers(settings_.device_link.discovery_timeout_s,
                                 settings_.device_link.broadcast_endpoint(), settings_.device_link);
  } catch (const vw::UDPDiscoverFailedException&) {
    log().error("Discover failed.");
    return;
  }
  auto map = std::make_shared<DeviceMap>();
  for (auto& server : vw::unique_by_ip(std::move(found))) map->emplace_back(server.ip, server);
  std::lock_guard lock(tables_mutex_);
  discovered_ = std::move(map);
  for (const auto& [ip, server] : *discovered_) status_[ip] = MotorStatus::DISABLED;
}

std::vector<std::pair<std::string, vw::VelmoraServer>> MotorServer::discovered_servers() const {
  std::lock_guard lock(tables_mutex_);
  return *discovered_;
}

MotorReading MotorServer::reading(const std::string& ip) const {
  std::lock_guard lock(tables_mutex_);
  const auto it = readings_.find(ip);
  return it == readings_.end() ? MotorReading{0.0, 0.0, 0.0} : it->second;
}

MotorStatus MotorServer::status(const std::string& ip) const {
  std::lock_guard lock(tables_mutex_);
  const auto it = status_.find(ip);
  return it == status_.end() ? MotorStatus::UNKNOWN : it->second;
}

void MotorServer::set_status(const std::string& ip, MotorStatus s) {
  std::lock_guard lock(tables_mutex_);
  status_[ip] = s;
}

void MotorServer::set_reading(const std::string& ip, const MotorReading& r) {
  std::lock_guard lock(tables_mutex_);
  readings_[ip] = r;
}

vw::VelmoraUDPPort MotorServer::json_port(const std::string& ip) const {
  std::lock_guard lock(tables_mutex_);
  for (const auto& [address, server] : *discovered_) {
    if (address == ip && server.type == vw::VelmoraServerType::ABS_ENCODER) {
      return vw::VelmoraEncoderUDPPort::CTRL;
    }
  }
  return vw::VelmoraActuatorUDPPort::CTRL;
}

void MotorServer::send(const vw::Bytes& data, const vw::IpPortAddrType& to) {
  sock_.send_to(data, to);
}

std::mutex& MotorServer::device_lock(const vw::IpPortAddrType& to) {
  std::lock_guard lock(device_locks_mutex_);
  auto& slot = device_locks_[to];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::optional<vw::Bytes> MotorServer::exchange(const vw::Bytes& request,
                                               const vw::IpPortAddrType& to) {
  // One exchange per device endpoint at a time, so the poll and an "info" query never take
  // each other's answers; exchanges with different devices do not wait for each other.
  std::lock_guard lock(device_lock(to));
  std::optional<vw::Bytes> answer;
  vw::exchange(
      replies_, to, [&] { send(request, to); }, vw::deadline_in(settings_.socket_timeout_s),
      [&](const vw::ReceivedDatagram& reply) {
        answer.emplace(reply.data.begin(), reply.data.end());
        return true;
      });
  return answer;
}

void MotorServer::update_readings() {
  if (settings_.on_polling_thread) {
    try {
      settings_.on_polling_thread();
    } catch (const std::exception& e) {
      // Polling goes on without what the hook wanted; the service is still useful.
      log().error(fmt::format("Polling thread set-up failed: {}", log_text(e.what())));
    }
  }
  while (running_.load()) {
    std::shared_ptr<const DeviceMap> devices;
    {
      std::lock_guard lock(tables_mutex_);
      devices = discovered_;
    }
    for (const auto& [ip, server] : *devices) {
      if (!running_.load()) break;
      try {
        poll_once(ip);
      } catch (const std::exception& e) {
        // Nothing may end the polling thread: a device that cannot be reached now may be
        // reachable on the next pass.
        log().error(fmt::format("Failed to read motor {}: {}", ip, log_text(e.what())));
      }
    }
    ++passes_;
    std::unique_lock lock(pause_mutex_);
    pause_cv_.wait_for(lock, std::chrono::duration<double>(settings_.poll_pause_s),
                       [this] { return !running_.load(); });
  }
}

void MotorServer::poll_once(const std::string& ip) {
  static const vw::Bytes request = fast_packet(vw::ZDFastIdentifier::GET_PVC);
  const auto failed = [&](std::string_view why) {
    log().error(fmt::format("Failed to read motor {}.", ip));
    log().debug(fmt::format("Reading of {} failed: {}", ip, log_text(why)));
  };
  const auto answer = exchange(request, {ip, vw::VelmoraActuatorUDPPort::FAST});
  if (!answer) return failed(vw::SocketTimeout().what());
  std::optional<vw::ZDFastProtocol> packet;
  try {
    packet = vw::ZDFastProtocol::from_bytes(*answer);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  // Only a reading is stored; an error packet (one value) would leave an entry that the
  // read-back queries cannot index.
  if (packet->ident != vw::ZDFastIdentifier::GET_PVC || packet->payload.size() != 3) {
    return failed(fmt::format("{} packet", packet->ident.name()));
  }
  set_reading(ip, {packet->payload[0].as_double(), packet->payload[1].as_double(),
                   packet->payload[2].as_double()});
}

void MotorServer::service_callback(const Query& query) {
  try {
    handle(query);
  } catch (const std::exception& e) {
    log().error(
        fmt::format("Query '{}' failed: {}", log_text(query.selector()), log_text(e.what())));
  }
}

std::optional<MotorServer::MotorRequest> MotorServer::parse_request(const Query& query) const {
  const std::string_view key = query.key_expr();
  const auto last_slash = key.rfind('/');
  if (last_slash == std::string_view::npos) return std::nullopt;
  const auto cmd_slash = last_slash == 0 ? std::string_view::npos : key.rfind('/', last_slash - 1);
  MotorRequest request;
  request.command = cmd_slash == std::string_view::npos
                        ? key.substr(0, last_slash)
                        : key.substr(cmd_slash + 1, last_slash - cmd_slash - 1);
  const std::string_view id_text = key.substr(last_slash + 1);

  const auto motor_id = parse_motor_id(id_text);
  const std::string motor_ip =
      motor_id ? settings_.motor_id_prefix + std::to_string(*motor_id) : std::string();
  // Each command goes to one device: an id that forms no address, or the network or
  // broadcast address of the segment, is refused.
  const auto address = vw::parse_ipv4(motor_ip);
  if (!motor_id || !address || (*address & 0xFFu) == 0 || (*address & 0xFFu) == 0xFF) {
    log().error(fmt::format("Invalid motor id: {}", log_text(id_text)));
    return std::nullopt;
  }
  request.motor_id = *motor_id;
  request.motor_ip = motor_ip;

  // Replies carry the device's key; when the query wrote the id another way ("05"), its own
  // key, since zenoh only lets a reply through on a key that matches the query. A query that
  // accepts replies on any key gets the status reply on the command's key, apart from the
  // device's data, so that both survive the querier's reply consolidation.
  const std::string command_key = prefix() + "/motor/" + request.command;
  const std::string device_key = command_key + "/" + std::to_string(*motor_id);
  const bool any_key = accepts_any_replies(query.parameters());
  request.reply_key =
      any_key || id_text == std::to_string(*motor_id) ? device_key : std::string(key);
  request.status_key = any_key ? command_key : request.reply_key;
  return request;
}

const std::vector<std::pair<std::string_view, MotorServer::Command>>& MotorServer::commands() {
  static const std::vector<std::pair<std::string_view, Command>> table = {
      {"info", &MotorServer::info},       {"enable", &MotorServer::enable},
      {"disable", &MotorServer::disable}, {"reboot", &MotorServer::reboot},
      {"position", &MotorServer::pvc},    {"velocity", &MotorServer::pvc},
      {"torque", &MotorServer::pvc},
  };
  return table;
}

void MotorServer::handle(const Query& query) {
  std::string line = fmt::format(">> [Queryable] Received Query '{}'", log_text(query.selector()));
  if (query.value()) line += " with value: " + log_bytes(*query.value());
  log().info(line);

  const std::optional<MotorRequest> request = parse_request(query);
  if (!request) {
    query.reply_error(kInvalid);
    return;
  }
  log().info(log_text(request->command));
  const auto& table = commands();
  const auto entry = std::find_if(table.begin(), table.end(),
                                  [&](const auto& e) { return e.first == request->command; });
  if (entry == table.end()) {
    log().info("Invalid motor command: " + log_text(request->command));
    query.reply_error(kInvalid);
    return;
  }
  if ((this->*(entry->second))(query, *request)) {
    query.reply(request->status_key, status_ok_payload());
  }
}

bool MotorServer::info(const Query& query, const MotorRequest& request) {
  const std::string& ip = request.motor_ip;
  const auto failed = [&](std::string_view why) {
    const std::string text = fmt::format("Failed to read motor {}.", request.motor_id);
    log().error(text);
    log().debug(fmt::format("Information of {} failed: {}", ip, log_text(why)));
    query.reply_error(text);
    return false;
  };
  const std::optional<vw::Bytes> answer =
      exchange(json_request(vw::RequestMethodType::GET, "/"), {ip, json_port(ip)});
  if (!answer) return failed(vw::SocketTimeout().what());
  Value value;
  try {
    value = to_value(vw::parse_outside_json(*answer));
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  query.reply(request.reply_key, Serde::pack(value));
  return true;
}

bool MotorServer::enable(const Query&, const MotorRequest& request) {
  send(fast_packet(vw::ZDFastIdentifier::ENABLE),
       {request.motor_ip, vw::VelmoraActuatorUDPPort::FAST});
  set_status(request.motor_ip, MotorStatus::ENABLED);
  return true;
}

bool MotorServer::disable(const Query&, const MotorRequest& request) {
  send(fast_packet(vw::ZDFastIdentifier::DISABLE),
       {request.motor_ip, vw::VelmoraActuatorUDPPort::FAST});
  set_status(request.motor_ip, MotorStatus::DISABLED);
  return true;
}

bool MotorServer::reboot(const Query&, const MotorRequest& request) {
  const std::string& ip = request.motor_ip;
  send(json_request(vw::RequestMethodType::SET, "/reboot"), {ip, json_port(ip)});
  std::lock_guard lock(tables_mutex_);
  status_[ip] = MotorStatus::DISABLED;
  readings_[ip] = {0.0, 0.0, 0.0};
  return true;
}

bool MotorServer::pvc(const Query& query, const MotorRequest& request) {
  const SetPointKind* kind = find_kind(request.command);
  const std::string& ip = request.motor_ip;
  if (!query.value()) {
    query.reply(request.reply_key, Serde::pack(Value(reading(ip)[kind->idx])));
    return true;
  }
  const auto refused = [&](std::string_view why) {
    log().error("Invalid position command.");
    log().debug(fmt::format("Set-point for motor {} refused: {}", request.motor_id, log_text(why)));
    query.reply_error(kInvalid);
    return false;
  };
  // The value is checked before anything reaches the device: a refused command must not
  // enable a motor or switch its mode.
  std::optional<double> set_point;
  try {
    set_point = set_point_value(Serde::unpack(*query.value()));
  } catch (const std::exception& e) {
    return refused(e.what());
  }
  if (!set_point) return refused("not a set-point");
  const vw::IpPortAddrType addr{ip, vw::VelmoraActuatorUDPPort::FAST};
  vw::FastPacketBuffer set_packet{};
  std::size_t length = 0;
  try {
    length = vw::encode_set_point(kind->set, static_cast<float>(*set_point), set_packet);
  } catch (const std::exception& e) {
    return refused(e.what());
  }
  // A datagram the system refuses (EACCES, no buffer space) is answered like a refused value,
  // with the error reply alone: the querier hears of it, and no "OK" follows a write that did
  // not reach the device (it may have its mode and no set-point).
  try {
    if (status(ip) == MotorStatus::DISABLED) {
      send(fast_packet(vw::ZDFastIdentifier::ENABLE), addr);
      set_status(ip, MotorStatus::ENABLED);
    }
    send(fast_packet(kind->mode), addr);
    sock_.send_to(std::span<const std::uint8_t>(set_packet.data(), length), addr);
  } catch (const std::exception& e) {
    return refused(e.what());
  }
  return true;
}

}  // namespace velmora_qvx::sdk::motor
