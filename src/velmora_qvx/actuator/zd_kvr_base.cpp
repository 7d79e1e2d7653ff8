/*
 * Sets up the state shared by hand clients; members initialise in declaration order, so `s` reads
 * `network` before it is moved into network_.
 */
#include "velmora_qvx/actuator/zd_kvr_base.hpp"

#include <utility>

namespace velmora_qvx::actuator {

Hand::Hand(std::string ip_, VelmoraUDPPort ctrl_port_, VelmoraUDPPort comm_port_,
           std::optional<double> timeout, HandNetwork network)
    : ctrl_port(ctrl_port_),
      comm_port(comm_port_),
      ip(std::move(ip_)),
      s(ip, timeout, network.broadcast_ip, false, network.address_map),
      network_(std::move(network)) {}

}  // namespace velmora_qvx::actuator
