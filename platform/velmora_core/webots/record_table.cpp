/*
 * Keeps the newest rows of numbers in one flat ring buffer and writes them out as CSV. The first
 * appended row sets the width and allocates the whole ring; later rows only overwrite slots.
 * Reading and writing both start at first_ and wrap by capacity_, so rows come out oldest first.
 */
#include "velmora_core/webots/record_table.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

namespace velmora_core::webots {

RecordTable::RecordTable(std::string name, std::size_t capacity) : name_(std::move(name)) {
  reset(capacity);
}

void RecordTable::reset(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("a record table holds at least one row");
  capacity_ = capacity;
  // Width 0 marks the table as unallocated, so the next append() fixes a new row length.
  width_ = 0;
  data_.clear();
  data_.shrink_to_fit();
  first_ = 0;
  count_ = 0;
  dropped_ = 0;
}

void RecordTable::append(std::span<const double> row) {
  if (width_ == 0) {
    if (row.empty()) throw std::invalid_argument(name_ + ": a record row holds at least one value");
    width_ = row.size();
    data_.assign(capacity_ * width_, 0.0);
  } else if (row.size() != width_) {
    throw std::invalid_argument(
        fmt::format("{}: row of {} values, the table's rows have {}", name_, row.size(), width_));
  }
  std::size_t slot;
  if (count_ < capacity_) {
    slot = (first_ + count_) % capacity_;
    ++count_;
  } else {
    // The oldest slot is reused and the start moves on: with capacity 3, the fourth row lands in
    // slot 0 and slot 1 becomes the oldest.
    slot = first_;
    first_ = (first_ + 1) % capacity_;
    ++dropped_;
  }
  std::copy(row.begin(), row.end(), data_.begin() + static_cast<std::ptrdiff_t>(slot * width_));
}

std::vector<double> RecordTable::row(std::size_t i) const {
  if (i >= count_) throw std::out_of_range(fmt::format("{}: no row {}", name_, i));
  const auto begin =
      data_.begin() + static_cast<std::ptrdiff_t>(((first_ + i) % capacity_) * width_);
  return {begin, begin + static_cast<std::ptrdiff_t>(width_)};
}

void RecordTable::write_csv(const std::filesystem::path& file) const {
  std::string text = "step";
  for (std::size_t c = 1; c < width_; ++c) text += fmt::format(",c{}", c);
  text += '\n';
  char buffer[32];
  for (std::size_t i = 0; i < count_; ++i) {
    const double* r = data_.data() + ((first_ + i) % capacity_) * width_;
    for (std::size_t c = 0; c < width_; ++c) {
      if (c) text += ',';
      const auto res = std::to_chars(buffer, buffer + sizeof buffer, r[c]);
      // to_chars writes no terminator, so the end pointer gives the length.
      text.append(buffer, res.ptr);
    }
    text += '\n';
  }
  write_file_atomically(file, text);
}

void write_file_atomically(const std::filesystem::path& file, const std::string& text) {
  // A rename replaces the target in one step only within a filesystem, hence the same folder; the
  // process id keeps concurrent writers apart.
  const std::filesystem::path tmp =
      file.parent_path() / fmt::format(".{}.tmp{}", file.filename().string(), ::getpid());
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      // The cleanup's own error is dropped so that the write failure is the one reported.
      std::error_code ignored;
      std::filesystem::remove(tmp, ignored);
      throw std::runtime_error("cannot write " + tmp.string());
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw std::runtime_error(
        fmt::format("cannot rename {} to {}: {}", tmp.string(), file.string(), ec.message()));
  }
}

}  // namespace velmora_core::webots
