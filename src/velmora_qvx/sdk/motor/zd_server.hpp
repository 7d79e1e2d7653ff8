// Device objects: one object per smart device on the robot's segment, talking to it through a
// device-link client that all objects made on it share. The client outlives the objects; an
// object may start it but never stops it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_qvx/sdk/core/exceptions.hpp"
#include "velmora_qvx/sdk/velmora_works/client.hpp"
#include "velmora_qvx/sdk/velmora_works/common.hpp"

namespace velmora_qvx::sdk::motor {

// Lifecycle state of a hardware component.
enum class HWILifecycleState : int {
  UNKNOWN = 0,
  UNINITIALIZED = 1,
  INACTIVE = 2,
  ACTIVE = 3,
  FINALIZED = 4,
};
// The member name ("UNKNOWN", "ACTIVE", ...).
std::string_view to_string(HWILifecycleState state);

// Hardware interface type value: a quantity a device reports or accepts.
enum class HWITypeValue {
  POSITION,
  VELOCITY,
  ACCELERATION,
  EFFORT,
  FORCE,
  TORQUE,
  CURRENT,
  TEMPERATURE,
  GAIN_PROPORTIONAL,
  GAIN_INTEGRAL,
  GAIN_DERIVATIVE,
  GAIN_FEEDFORWARD,
};
// The text value ("position", "gain_proportional", ...).
std::string_view value(HWITypeValue v);

// A check on a device's answer that failed (an answer of the wrong length).
class AssertionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Common base of the device objects: binds to the client's record of its address, checks the
// kind, and gives the device's UDP endpoints.
class ZDServer {
 public:
  ZDServer(std::string name, velmora_works::VelmoraServerType type_, std::string ip,
           velmora_works::ZDUDPClient& client);

  // "<[actuator] m1@192.168.137.11 UNKNOWN>".
  std::string to_string() const;
  friend std::ostream& operator<<(std::ostream& out, const ZDServer& s) {
    return out << s.to_string();
  }

  // Starts the client when it is not running (which fails with "No servers discovered." on a
  // client that discovered nothing), activates the address under this object's name, binds
  // the client's record and checks its kind; the state becomes ACTIVE. Throws
  // VelmoraBaseException "Server not initialized." for an address the client does not know,
  // "Server type mismatch: <record kind> != <own kind>" for another kind of device.
  void on_init();

  // (ip, control port): 2334 for an actuator, 2333 for an encoder.
  velmora_works::IpPortAddrType udp_addr() const;
  // (ip, fast port): 2335.
  velmora_works::IpPortAddrType udp_fast_addr() const;

  // The device's answer to GET "/", or none when it did not answer within the client's wait.
  std::optional<nlohmann::ordered_json> get_root();

  std::string name;
  velmora_works::VelmoraServerType type;
  HWILifecycleState state = HWILifecycleState::UNKNOWN;
  std::optional<velmora_works::VelmoraServer> server;
  std::string ip;

 protected:
  velmora_works::ZDUDPClient* client_;

 private:
  velmora_works::VelmoraUDPPort port(bool fast) const;
};

// One smart actuator: reads position, velocity and effort over the fast protocol, sends
// position set-points, and reboots.
class ZDActuator : public ZDServer {
 public:
  ZDActuator(std::string name, std::string ip, velmora_works::ZDUDPClient& client);

  void on_init() { ZDServer::on_init(); }

  // Requests a reading and returns the oldest answer already received, without waiting: the
  // answer to this request is returned by a later call. None when no answer is waiting.
  // Throws AssertionError "Data length mismatch." for an answer that is not three values,
  // and the decoder's error for one that does not decode.
  std::optional<std::vector<double>> read();
  // Sends a SET_POSITION packet with `data` as its values, unchanged. Throws
  // VelmoraBaseException "Client not running." when the client does not run.
  void write(const std::vector<velmora_works::FastValue>& data);
  // Asks the device to reboot; true when it confirms within the client's wait, else none.
  std::optional<bool> reboot();

  std::vector<HWITypeValue> state_interface;
  // Spelled "interafce" on purpose: it is the field's published name, which callers of the
  // device objects use.
  std::vector<HWITypeValue> command_interafce;
};

// One absolute encoder: reads its measured angle in radians with a JSON request.
class ZDEncoder : public ZDServer {
 public:
  ZDEncoder(std::string name, std::string ip, velmora_works::ZDUDPClient& client);

  void on_init() { ZDServer::on_init(); }

  // Requests the angle and returns the oldest answer already received, without waiting: a
  // list of one element, the "radian" of the answer (none when absent). None when nothing is
  // waiting or the answer's "status" is not "OK".
  std::optional<std::vector<std::optional<double>>> read();
  // Always throws VelmoraBaseException "Encoder does not support write operation.".
  [[noreturn]] void write(const std::vector<velmora_works::FastValue>& data = {});

  std::vector<HWITypeValue> state_interface;
  std::vector<HWITypeValue> command_interafce;
};

using ZDDevice = std::variant<ZDActuator, ZDEncoder>;

// The device objects of a client's discovered devices whose addresses `ip_dict` names (address
// -> name), in the client's table order: an actuator object per actuator and an encoder object
// per absolute encoder; other kinds give nothing. Objects are made as they are drawn and are
// not activated. When the client's table is empty at the first draw, the client discovers
// once.
class DeviceEnumeration {
 public:
  DeviceEnumeration(velmora_works::ZDUDPClient& client, std::map<std::string, std::string> ip_dict);

  // The next device object, or none at the end.
  std::optional<ZDDevice> next();

 private:
  velmora_works::ZDUDPClient* client_;
  std::map<std::string, std::string> ip_dict_;
  std::optional<std::vector<velmora_works::VelmoraServer>> table_;
  std::size_t position_ = 0;
};

DeviceEnumeration devices_from_client(velmora_works::ZDUDPClient& client,
                                      std::map<std::string, std::string> ip_dict);

}  // namespace velmora_qvx::sdk::motor
