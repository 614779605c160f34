#include "ipstack/storage/assembler.h"

#include <limits>

#include <fmt/format.h>

#include "ipstack/wire/ip.h"

namespace ipstack::storage {

common::Result<void, TooManyHoles> Assembler::add(std::size_t offset, std::size_t size) {
  if (size == 0) return {};
  // An end beyond the offset type cannot be tracked; refusing keeps the sums below exact.
  if (size > std::numeric_limits<std::size_t>::max() - offset) return std::unexpected(TooManyHoles{});

  std::size_t i = 0;
  for (;; ++i) {
    if (i == kContigs) return std::unexpected(TooManyHoles{});
    Contig& c = contigs_[i];
    if (c.is_empty()) {
      c = {offset, size};
      return {};
    }
    if (offset <= c.total()) break;  // a range starting right after the data extends it
    offset -= c.total();
  }

  Contig& current = contigs_[i];
  const std::size_t end = offset + size;
  if (end < current.hole_size) {
    if (!contigs_[kContigs - 1].is_empty()) return std::unexpected(TooManyHoles{});
    for (std::size_t j = kContigs - 1; j > i; --j) contigs_[j] = contigs_[j - 1];
    contigs_[i] = {offset, size};
    contigs_[i + 1].hole_size -= end;
    return {};
  }
  if (offset < current.hole_size) {
    current.data_size += current.hole_size - offset;
    current.hole_size = offset;
  }
  while (i + 1 < kContigs && !contigs_[i + 1].is_empty() && end >= current.total() + contigs_[i + 1].hole_size) {
    current.data_size += contigs_[i + 1].total();
    remove_at(i + 1);
  }
  if (end > current.total()) {
    const std::size_t grow = end - current.total();
    current.data_size += grow;
    if (i + 1 < kContigs && !contigs_[i + 1].is_empty()) contigs_[i + 1].hole_size -= grow;
  }
  return {};
}

std::size_t Assembler::peek_front() const { return contigs_[0].hole_size == 0 ? contigs_[0].data_size : 0; }

void Assembler::remove_front(std::size_t n) {
  if (n > peek_front()) wire::stop_with("assembler front removed beyond the bytes present");
  if (n == 0) return;
  contigs_[0].data_size -= n;
  if (contigs_[0].data_size == 0) remove_at(0);
}

void Assembler::advance_into_hole(std::size_t n) {
  if (contigs_[0].is_empty() || n >= contigs_[0].hole_size) wire::stop_with("assembler hole advanced beyond its size");
  contigs_[0].hole_size -= n;
}

void Assembler::remove_at(std::size_t i) {
  for (std::size_t j = i; j + 1 < kContigs; ++j) contigs_[j] = contigs_[j + 1];
  contigs_[kContigs - 1] = {};
}

std::string Assembler::debug_string() const {
  std::string out = "[ ";
  for (const Contig& c : contigs_) {
    if (c.is_empty()) break;
    if (c.hole_size != 0) out += fmt::format("({}) ", c.hole_size);
    out += fmt::format("{} ", c.data_size);
  }
  return out + "]";
}

}  // namespace ipstack::storage
