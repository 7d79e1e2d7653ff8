// The maker's smart actuator on the device link, and a group of them read and commanded together.
//
// Each `download` sends what changed and the live target: ENABLE or DISABLE when the servo
// request changed, the mode packet when the drive mode changed, then the set-point of the mode
// (while the servo is on). PD mode runs on the actuator object: its PD law becomes a torque
// set-point each download. Torque, current and velocity set-points are bounded by the actuator's
// rating; a set-point that is no number a packet can carry is not sent (nor its mode), so the
// device keeps its last command, and a spell of them is logged when it starts and when it ends.
//
// The device reports torque, not current: the current read is the torque over the rating's
// torque per ampere (none without one).
//
// A device that misses `kMissLimit` replies in a row is flagged (the robot reports it, "...
// does not answer"); the group then stops waiting for it, so it cannot stall the loop. What is
// sent to a silent device does not count as told (it may have restarted, or missed it): once it
// answers again it is sent its servo request and mode anew.
//
// A reply carries nothing that says which request it answers, so a device whose replies come
// late, one per request, would look as if it answered every round. A silent device is
// therefore not asked every round: it is asked once `kQuietRounds` rounds have passed without a
// reply from it (whatever was still on its way has come by then), one request at a time. A reply
// counts when it answers that request within `kMissLimit` rounds and nothing else comes from the
// device in the `kMissLimit` rounds after it; a device that does so `kProbesInTime` times in a
// row answers again. A silent device's replies are no readings: it is read again once it
// answers again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora_core/actuator_base.hpp"
#include "velmora_core/device_link.hpp"
#include "velmora_qvx/base/log_text.hpp"

namespace velmora_core {

class ActuatorZDVDR : public ActuatorBase {
 public:
  // A tenth of a second at the robot's 400 Hz. Silence switches the servos off, so a gap that
  // only a busy host puts between replies (its scheduler holding the receiving thread back a
  // few ticks) must not count as a device gone.
  static constexpr int kMissLimit = 40;
  static constexpr int kQuietRounds = 4 * kMissLimit;
  static constexpr int kProbesInTime = 2;

  // `link`: null uses the process's hardware link (HardwareInterface).
  explicit ActuatorZDVDR(std::string ip, std::optional<ActuatorZDVDRType> type = std::nullopt,
                         std::shared_ptr<DeviceLink> link = nullptr);
  // A configured type: the model of that name, or kept as text when it names none.
  ActuatorZDVDR(std::string ip, const std::string& type_text,
                std::shared_ptr<DeviceLink> link = nullptr);

  const std::string ip;
  std::optional<ActuatorZDVDRType> type;
  std::string type_text;

  // Communication health, refreshed by every reading round.
  int missed_replies = 0;
  FlagState flag_communication_time_out = FlagState::CLEAR;

  std::string name() const override { return ip; }

  // One PVC exchange, waiting up to `reply_timeout_s`; FAIL (readings kept) without a reply.
  FunctionResult upload() override;
  // Sends what changed and the live set-point, and puts it on the wire. FAIL when a packet
  // could not be sent (counted in failed_sends, logged when sending starts or stops failing).
  FunctionResult download() override;
  // The same without putting the packets on the wire: a group flushes a whole tick at once.
  // Called every tick: no allocation, no blocking.
  FunctionResult queue_download();

  // Packets the link could not send, since construction.
  std::uint64_t failed_sends = 0;
  // Set-points bounded by the rating, and set-points not sent (not a number a packet carries),
  // since construction.
  std::uint64_t limited_set_points = 0;
  std::uint64_t refused_set_points = 0;

  // The actuator's absolute position (degrees); nullopt when the device did not answer.
  std::optional<double> upload_abs_position();
  // Stores `abs_offset` on the device; SUCCESS when the device accepted it.
  FunctionResult download_abs_offset(double abs_offset);

  double reply_timeout_s = 0.002;

  // Reading rounds split in two so that a group can ask all devices before waiting for any.
  // request_reading asks the device, or (silent, between its requests) only takes what it sent.
  void request_reading();
  // Takes the reply of the last request, waiting until `deadline`; true when one came. A reply
  // that missed its own round's deadline but arrived before this round's request is used when
  // this round's does not come in time: one round old, it is still a reading (reply_taken()).
  bool collect_reading(DeviceLink::Clock::time_point deadline);
  // What the last collect_reading took: nothing, its round's reply, or a reply late for the
  // round before, which answers that round's request (or an older one).
  enum class ReplyTaken { NONE, IN_TIME, LATE };
  ReplyTaken reply_taken() const { return reply_taken_; }

  // The link this actuator talks through (null: no hardware), its device resolved on it at the
  // first call.
  DeviceLink* link();

  // The device was asked to restart. It comes up disabled, in its start-up mode, whatever it
  // was told before: the servo request becomes off, so the loop does not switch it back on by
  // itself, and nothing sent earlier counts any more, so the next servo on sends ENABLE and the
  // drive mode again. Call it where the tick cannot run (the robot's tick lock held).
  void forget_sent();

  // Switches the servo off at once: DISABLE goes on the wire now, whatever was sent before,
  // and the servo request stays off. FAIL when it could not be sent.
  FunctionResult send_servo_off();

 private:
  void note_reply(bool answered);
  // Starts a reading round: whether this round sends the device a request (always, unless it is
  // silent).
  bool plan_request();
  // What a silent device sent this round: replies taken before the round's request (`late`, with
  // their count) and the one awaited after it.
  void hear_while_silent(const std::optional<PvcReading>& late,
                         const std::optional<PvcReading>& reading);
  // The open request of a silent device answered, `behind` rounds after it was sent.
  void request_answered(std::uint64_t behind);
  // A reply from a silent device that answers no open request.
  void unasked_reply();
  // Counts a failed send and logs when sending starts or stops failing; returns `sent`.
  bool note_send(bool sent);
  // Counts a set-point not sent, or one sent after such a spell, and logs the spell's start and
  // end. Called every tick: no allocation beyond the spell's two log lines.
  void note_set_point(bool refused);

  void take(const PvcReading& reading);

  friend class ActuatorZDVDRGroup;  // asks a whole round at once
  std::shared_ptr<DeviceLink> link_;
  const LinkDevice* device_ = nullptr;  // on link_, set with it
  std::optional<PvcReading> late_reading_;
  ReplyTaken reply_taken_ = ReplyTaken::NONE;
  // Reading rounds so far, and whether this round's request went out.
  std::uint64_t round_ = 0;
  bool asked_ = false;
  // While silent: waiting for a quiet spell, a request open, or a timely answer being checked.
  enum class Silence { QUIET, ASKED, CHECKING };
  Silence silence_ = Silence::QUIET;
  std::uint64_t silence_since_ = 0;  // round the phase began (the request's, for ASKED)
  int answers_in_time_ = 0;
  bool resuming_ = false;  // this round it answers again
  ActuatorControlMode sent_servo_ = ActuatorControlMode::NONE;
  std::optional<ZDFastIdentifier> sent_mode_;
  bool send_failing_ = false;
  velmora_qvx::base::LogRateLimit refused_spell_;
};

class ActuatorZDVDRGroup {
 public:
  explicit ActuatorZDVDRGroup(std::vector<std::shared_ptr<ActuatorZDVDR>> actuators,
                              bool use_fast = true);

  std::vector<std::shared_ptr<ActuatorZDVDR>> actuators;
  bool use_fast;
  // How long one reading round waits for the replies of answering devices.
  double reply_timeout_s = 0.001;

  // Asks every actuator, then collects the replies within `reply_timeout_s` (or `timeout_s`);
  // FAIL when one did not answer this round.
  FunctionResult upload();
  FunctionResult upload(double timeout_s);
  // The actuators (indexes into `actuators`, in that order) that did not answer the last
  // round: whoever reports a failed round can name them. Empty when every one answered.
  std::span<const std::size_t> unanswered() const { return unanswered_; }
  // Whether every actuator took a reading in the last round, a late reply counting (a round
  // failed only by replies late for it, as on a loaded host, still read every device).
  bool every_actuator_read() const { return every_read_; }
  // Every actuator's packets, put on the wire together. FAIL when one could not be sent.
  FunctionResult download();

  // Packets of whole ticks that the link could not put on the wire.
  std::uint64_t failed_sends = 0;

 private:
  bool flush_failing_ = false;
  // The round's asked devices and their late replies, and its silent devices not asked and what
  // they sent, sized once for all actuators, so a round allocates nothing.
  std::vector<const LinkDevice*> round_devices_, round_quiet_;
  std::vector<std::optional<PvcReading>> round_late_, round_quiet_late_;
  std::vector<std::size_t> unanswered_;  // reserved for all actuators: filling it allocates nothing
  bool every_read_ = false;
};

}  // namespace velmora_core
