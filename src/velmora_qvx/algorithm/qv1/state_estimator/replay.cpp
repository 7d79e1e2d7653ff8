#include "velmora_qvx/algorithm/qv1/state_estimator/replay.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "velmora_qvx/base/gnuplot_png.hpp"

namespace velmora_qvx::algorithm::qv1::state_estimator {

namespace {

constexpr std::array<const char*, 4> kLabels = {"x vel", "y vel", "z vel", "z_height"};

// Largest magnitude a sample may have: far beyond any angle, rate, torque or acceleration the
// robot's sensors report, and far from where the filter's squares overflow.
constexpr double kMaxSample = 1e6;

// Columns the replay never reads: the recorder's time stamp and the IMU's yaw.
constexpr std::size_t kTimeColumn = 0;
constexpr std::size_t kYawColumn = 37;

// Parses one log line into `row`; returns false for a line without numbers. Every column is a
// decimal number (no hexadecimal); those the replay reads are finite and within kMaxSample: one
// NaN sample would turn every later estimate into NaN, and a NaN joint angle breaks the
// kinematics. The two it never reads may hold any number (a time stamp is far beyond 1e6).
bool parse_line(const std::string& line, std::size_t line_no, const std::filesystem::path& path,
                std::vector<double>& row) {
  row.clear();
  const std::string text = line.substr(0, line.find('#'));
  std::istringstream tokens(text);
  std::string token;
  const auto where = [&] { return path.string() + ":" + std::to_string(line_no) + ": "; };
  while (tokens >> token) {
    const char* first = token.c_str();
    const char* last = first + token.size();
    if (first != last && *first == '+') ++first;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (end != last || ec == std::errc::invalid_argument) {
      throw std::runtime_error(where() + "not a number: \"" + token + "\"");
    }
    const std::size_t column = row.size();
    const bool read = column != kTimeColumn && column != kYawColumn;
    if (read && (ec == std::errc::result_out_of_range || !std::isfinite(value) ||
                 std::abs(value) > kMaxSample)) {
      throw std::runtime_error(where() + "not a finite sample within 1e6: \"" + token + "\"");
    }
    row.push_back(value);
  }
  if (row.empty()) {
    return false;
  }
  if (row.size() != static_cast<std::size_t>(kLogColumns)) {
    throw std::runtime_error(path.string() + ":" + std::to_string(line_no) + ": " +
                             std::to_string(row.size()) + " columns, expected " +
                             std::to_string(kLogColumns));
  }
  return true;
}

void write_whole(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) {
      std::filesystem::remove(tmp);
      throw std::runtime_error("cannot write " + path.string());
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp);
    throw std::runtime_error("cannot write " + path.string() + ": " + ec.message());
  }
}

}  // namespace

RobotDataLog read_txt(const std::filesystem::path& txt_path) {
  std::ifstream in(txt_path);
  if (!in) {
    throw std::runtime_error("cannot open " + txt_path.string());
  }
  std::vector<std::vector<double>> rows;
  std::vector<double> row;
  std::string line;
  std::size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (parse_line(line, line_no, txt_path, row)) {
      rows.push_back(row);
    }
  }
  if (in.bad()) {
    throw std::runtime_error("cannot read " + txt_path.string());
  }
  if (rows.empty()) {
    throw std::runtime_error(txt_path.string() + " holds no samples");
  }

  const auto n = static_cast<Eigen::Index>(rows.size());
  RobotDataLog log;
  log.positions.resize(n, kLegJoints);
  log.velocities.resize(n, kLegJoints);
  log.torques.resize(n, kLegJoints);
  log.imu.resize(n, kImuValues);
  for (Eigen::Index i = 0; i < n; ++i) {
    const auto& r = rows[static_cast<std::size_t>(i)];
    for (int j = 0; j < kLegJoints; ++j) {
      log.positions(i, j) = r[static_cast<std::size_t>(1 + j)];
      log.velocities(i, j) = r[static_cast<std::size_t>(13 + j)];
      log.torques(i, j) = r[static_cast<std::size_t>(25 + j)];
    }
    // The logging sensor's angle order and pitch sign differ from the estimator's; its yaw is
    // not used.
    log.imu(i, 0) = r[39];
    log.imu(i, 1) = -r[38];
    log.imu(i, 2) = 0.0;
    for (int j = 3; j < kImuValues; ++j) {
      log.imu(i, j) = r[static_cast<std::size_t>(37 + j)];
    }
  }
  log.len = rows.size();
  return log;
}

ReplaySeries replay(Estimator& estimator, const RobotDataLog& log) {
  const std::size_t n = log.len.value_or(static_cast<std::size_t>(log.positions.rows()));
  ReplaySeries series;
  series.x_vel.reserve(n);
  series.y_vel.reserve(n);
  series.z_vel.reserve(n);
  series.z_height.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto [filtered_vel, z_height] = estimator.estimate(log[i]);
    series.x_vel.push_back(filtered_vel.x());
    series.y_vel.push_back(filtered_vel.y());
    series.z_vel.push_back(filtered_vel.z());
    series.z_height.push_back(z_height);
  }
  return series;
}

void write_series(const ReplaySeries& series, const std::filesystem::path& prefix) {
  std::filesystem::path csv = prefix;
  csv += ".csv";
  std::filesystem::path script = prefix;
  script += ".gp";
  std::filesystem::path png = prefix;
  png += ".png";

  std::ostringstream table;
  table.precision(17);
  table << "sample";
  for (const char* label : kLabels) {
    table << ',' << label;
  }
  table << '\n';
  for (std::size_t i = 0; i < series.x_vel.size(); ++i) {
    table << i << ',' << series.x_vel[i] << ',' << series.y_vel[i] << ',' << series.z_vel[i] << ','
          << series.z_height[i] << '\n';
  }

  std::ostringstream plot;
  plot << "set terminal png size 1000,800\n"
       << "set output " << base::gnuplot_string(std::filesystem::absolute(png)) << "\n"
       << "set datafile separator ','\n"
       << "set key noautotitle\n"
       << "set grid\n"
       << "set multiplot layout 4,1\n";
  for (std::size_t k = 0; k < kLabels.size(); ++k) {
    plot << "set title " << base::gnuplot_string(kLabels[k]) << " noenhanced\n"
         << "plot " << base::gnuplot_string(std::filesystem::absolute(csv))
         << " skip 1 using 1:" << k + 2 << " with lines notitle\n";
  }
  plot << "unset multiplot\n";

  write_whole(csv, table.str());
  write_whole(script, plot.str());
}

}  // namespace velmora_qvx::algorithm::qv1::state_estimator
