// A record table of the simulator robot: rows of doubles of one length, appended once per step.
//
// A table holds at most `capacity` rows (the robot's `record_length`): it is a ring, so once
// full each new row replaces the oldest one, and `dropped()` counts the rows replaced. Storage is
// taken once, at the first row after `reset`; nothing grows for the life of a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace velmora_core::webots {

class RecordTable {
 public:
  explicit RecordTable(std::string name, std::size_t capacity = 5000);

  const std::string& name() const { return name_; }

  // Empties the table and sets its capacity in rows (at least 1).
  void reset(std::size_t capacity);

  // Appends one row. The first row after `reset` fixes the row length; a row of another length
  // throws std::invalid_argument and leaves the table unchanged.
  void append(std::span<const double> row);
  void append(std::initializer_list<double> row) { append(std::span(row.begin(), row.size())); }

  std::size_t size() const { return count_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t row_length() const { return width_; }
  std::uint64_t dropped() const { return dropped_; }
  bool empty() const { return count_ == 0; }

  // Row `i`, oldest first; std::out_of_range past the end.
  std::vector<double> row(std::size_t i) const;

  // Writes the table as CSV (a header "step,c1,c2,...", one line per row, oldest first, every
  // number in its shortest round-trip form). The file is written beside its final name and
  // renamed into place, so a reader never sees half a table. Throws std::runtime_error.
  void write_csv(const std::filesystem::path& file) const;

 private:
  std::string name_;
  std::size_t capacity_;
  std::size_t width_ = 0;
  std::vector<double> data_;  // capacity_ rows of width_
  std::size_t first_ = 0;     // slot of the oldest row
  std::size_t count_ = 0;
  std::uint64_t dropped_ = 0;
};

// Writes `text` to `file` through a temporary file in the same folder and a rename.
void write_file_atomically(const std::filesystem::path& file, const std::string& text);

}  // namespace velmora_core::webots
