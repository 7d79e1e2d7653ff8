/*
 * Binds named devices to a shared UDP client and exchanges JSON requests and fast packets with
 * them. on_init() has to run before the endpoint lookups, because it fills `server` and they throw
 * while that is empty. A request is encoded, sent to the control or fast address, and its answer
 * is taken from the client under that same address. DeviceEnumeration builds these objects from
 * the client's discovery table, still unbound, so on_init() remains the caller's step.
 */
#include "velmora_qvx/sdk/motor/zd_server.hpp"

#include <fmt/format.h>

#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/sdk/core/logger.hpp"
#include "velmora_qvx/sdk/velmora_works/json_depth.hpp"

namespace velmora_qvx::sdk::motor {

namespace vw = velmora_works;

std::string_view to_string(HWILifecycleState state) {
  switch (state) {
    case HWILifecycleState::UNKNOWN:
      return "UNKNOWN";
    case HWILifecycleState::UNINITIALIZED:
      return "UNINITIALIZED";
    case HWILifecycleState::INACTIVE:
      return "INACTIVE";
    case HWILifecycleState::ACTIVE:
      return "ACTIVE";
    case HWILifecycleState::FINALIZED:
      return "FINALIZED";
  }
  // Reached only by a number cast to the enum that matches no enumerator.
  return "UNKNOWN";
}

std::string_view value(HWITypeValue v) {
  switch (v) {
    case HWITypeValue::POSITION:
      return "position";
    case HWITypeValue::VELOCITY:
      return "velocity";
    case HWITypeValue::ACCELERATION:
      return "acceleration";
    case HWITypeValue::EFFORT:
      return "effort";
    case HWITypeValue::FORCE:
      return "force";
    case HWITypeValue::TORQUE:
      return "torque";
    case HWITypeValue::CURRENT:
      return "current";
    case HWITypeValue::TEMPERATURE:
      return "temperature";
    case HWITypeValue::GAIN_PROPORTIONAL:
      return "gain_proportional";
    case HWITypeValue::GAIN_INTEGRAL:
      return "gain_integral";
    case HWITypeValue::GAIN_DERIVATIVE:
      return "gain_derivative";
    case HWITypeValue::GAIN_FEEDFORWARD:
      return "gain_feedforward";
  }
  return "";
}

namespace {

vw::Bytes json_request(vw::RequestMethodType method, std::string path) {
  return vw::ZDProtocol(method, std::move(path)).encode();
}

}  // namespace

// Sends nothing and leaves `server` empty, so the kind given here stays unchecked until on_init()
// compares it with the client's record.
ZDServer::ZDServer(std::string name_, vw::VelmoraServerType type_, std::string ip_,
                   vw::ZDUDPClient& client)
    : name(std::move(name_)), type(type_), ip(std::move(ip_)), client_(&client) {}

std::string ZDServer::to_string() const {
  // The qualified name is needed: inside the class, the member to_string() hides the namespace's
  // function for states.
  return fmt::format("<[{}] {}@{} {}>", type.value(), name, ip, motor::to_string(state));
}

void ZDServer::on_init() {
  if (!client_->running()) client_->start();
  client_->activate({{name, ip}});
  server = client_->server(ip);
  if (!server) throw VelmoraBaseException("Server not initialized.");
  if (server->type != type) {
    throw VelmoraBaseException(
        fmt::format("Server type mismatch: {} != {}", server->type.value(), type.value()));
  }
  // Set last, so a throw from any step above leaves the state as it was.
  state = HWILifecycleState::ACTIVE;
}

// Picks the port by this object's own kind, which on_init() has matched against the record. Both
// address methods come through here and rely on its check that `server` is set.
vw::VelmoraUDPPort ZDServer::port(bool fast) const {
  if (!server) throw VelmoraBaseException("Server not initialized.");
  switch (type) {
    case vw::VelmoraServerType::ACTUATOR:
      return fast ? vw::VelmoraActuatorUDPPort::FAST : vw::VelmoraActuatorUDPPort::CTRL;
    case vw::VelmoraServerType::ABS_ENCODER:
      return fast ? vw::VelmoraEncoderUDPPort::FAST : vw::VelmoraEncoderUDPPort::CTRL;
    default:
      throw VelmoraBaseException("Unknown server type.");
  }
}

vw::IpPortAddrType ZDServer::udp_addr() const {
  // Must precede the return: port() throws on an empty `server`, whereas the braces would evaluate
  // server->ip first and dereference it unchecked.
  const auto p = port(false);
  return {server->ip, p};
}

vw::IpPortAddrType ZDServer::udp_fast_addr() const {
  const auto p = port(true);
  return {server->ip, p};
}

std::optional<nlohmann::ordered_json> ZDServer::get_root() {
  if (!server) throw VelmoraBaseException("Server not initialized.");
  if (!client_->running()) throw VelmoraBaseException("Client not running.");
  return client_->get_root(udp_addr());
}

ZDActuator::ZDActuator(std::string name_, std::string ip_, vw::ZDUDPClient& client)
    : ZDServer(std::move(name_), vw::VelmoraServerType::ACTUATOR, std::move(ip_), client),
      state_interface{HWITypeValue::POSITION, HWITypeValue::VELOCITY, HWITypeValue::EFFORT},
      command_interafce{HWITypeValue::POSITION} {}

std::optional<std::vector<double>> ZDActuator::read() {
  const auto addr = udp_fast_addr();
  client_->send(vw::ZDFastProtocol{vw::ZDFastIdentifier::GET_PVC, {}, std::nullopt}.encode(), addr);
  const auto message = client_->get_nowait(addr);
  if (!message) return std::nullopt;
  const auto packet = vw::ZDFastProtocol::from_bytes(message->data, message->timestamp);
  if (packet.timestamp) {
    Logger::instance().trace(
        fmt::format("Recv latency: {}", vw::wall_time_now() - *packet.timestamp));
  }
  // The expected length is that of state_interface, so the list and the device's answer must
  // change together: with its three entries, an answer of two or four values throws.
  if (packet.payload.size() != state_interface.size()) {
    throw AssertionError("Data length mismatch.");
  }
  std::vector<double> values;
  // Values keep the packet's order; callers match them to quantities by index.
  for (const auto& v : packet.payload) values.push_back(v.as_double());
  return values;
}

// Takes no answer from the client, so a normal return says only that the packet was handed over
// for sending.
void ZDActuator::write(const std::vector<vw::FastValue>& data) {
  if (!client_->running()) throw VelmoraBaseException("Client not running.");
  const auto addr = udp_fast_addr();
  client_->send(vw::ZDFastProtocol{vw::ZDFastIdentifier::SET_POSITION, data, std::nullopt}.encode(),
                addr);
}

std::optional<bool> ZDActuator::reboot() {
  const auto addr = udp_addr();
  client_->send(json_request(vw::RequestMethodType::SET, "/reboot"), addr);
  // Unlike read(), this waits for the answer, so the call can block for as long as the client's
  // wait.
  const auto message = client_->get(addr);
  if (!message) return std::nullopt;
  Logger::instance().debug("reboot res: " + base::log_bytes(message->data));
  const auto answer = vw::parse_outside_json(message->data);
  // A refusal and a silent device both give none, and false is never returned. An answer without
  // "status" makes at() throw.
  if (answer.at("status") == "OK") return true;
  return std::nullopt;
}

ZDEncoder::ZDEncoder(std::string name_, std::string ip_, vw::ZDUDPClient& client)
    : ZDServer(std::move(name_), vw::VelmoraServerType::ABS_ENCODER, std::move(ip_), client),
      state_interface{HWITypeValue::POSITION},
      command_interafce{} {}

std::optional<std::vector<std::optional<double>>> ZDEncoder::read() {
  const auto addr = udp_addr();
  client_->send(json_request(vw::RequestMethodType::GET, "/measured"), addr);
  const auto message = client_->get_nowait(addr);
  if (!message) return std::nullopt;
  const auto answer = vw::parse_outside_json(message->data);
  if (answer.at("status") != "OK") return std::nullopt;
  const auto radian = answer.find("radian");
  // The end check must come first, since is_null() dereferences the iterator. Status "OK" with
  // radian 1.5 gives a list holding 1.5; "OK" with a missing or null radian gives a list holding
  // one empty element, which callers must tell from the empty outer result.
  if (radian == answer.end() || radian->is_null())
    return std::vector<std::optional<double>>{std::nullopt};
  return std::vector<std::optional<double>>{radian->get<double>()};
}

void ZDEncoder::write(const std::vector<vw::FastValue>&) {
  throw VelmoraBaseException("Encoder does not support write operation.");
}

DeviceEnumeration::DeviceEnumeration(vw::ZDUDPClient& client,
                                     std::map<std::string, std::string> ip_dict)
    : client_(&client), ip_dict_(std::move(ip_dict)) {}

std::optional<ZDDevice> DeviceEnumeration::next() {
  // The table is copied once, at the first draw, so later discoveries neither add devices nor
  // shift position_. If discovery finds nothing, the empty copy is kept and later draws end at
  // once without discovering again.
  if (!table_) {
    if (client_->discovered_servers().empty()) client_->discover();
    table_ = client_->discovered_servers();
  }
  while (position_ < table_->size()) {
    // The position advances before the record is examined, so a skipped record is not met again.
    // With an unnamed device first and a named actuator second, the first draw returns the
    // actuator and leaves the position at 2.
    const vw::VelmoraServer& record = (*table_)[position_++];
    const auto named = ip_dict_.find(record.ip);
    if (named == ip_dict_.end()) continue;
    switch (record.type) {
      case vw::VelmoraServerType::ACTUATOR:
        return ZDDevice(std::in_place_type<ZDActuator>, named->second, record.ip, *client_);
      case vw::VelmoraServerType::ABS_ENCODER:
        return ZDDevice(std::in_place_type<ZDEncoder>, named->second, record.ip, *client_);
      default:
        // Continues the while loop, not the switch, and so moves on to the next record.
        continue;
    }
  }
  return std::nullopt;
}

DeviceEnumeration devices_from_client(vw::ZDUDPClient& client,
                                      std::map<std::string, std::string> ip_dict) {
  return DeviceEnumeration(client, std::move(ip_dict));
}

}  // namespace velmora_qvx::sdk::motor
