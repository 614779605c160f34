// Which out-of-order byte ranges a TCP receiver holds beyond its in-order point, in four
// contigs of {hole, data}: the first hole bytes are missing, then data bytes are present.
//
//   ipstack::storage::Assembler a;
//   a.add(100, 50);          // (100) 50
//   a.add(0, 100);           // merges: 150 in order
//   a.remove_front(a.peek_front());
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "common/result.h"

namespace ipstack::storage {

// The range would need a fifth contig (or its end lies beyond the offset type); nothing changed.
struct TooManyHoles {
  friend bool operator==(TooManyHoles, TooManyHoles) = default;
};

class Assembler {
 public:
  static constexpr std::size_t kContigs = 4;
  struct Contig {
    std::size_t hole_size = 0;
    std::size_t data_size = 0;
    bool is_empty() const { return data_size == 0; }
    std::size_t total() const { return hole_size + data_size; }
    friend bool operator==(const Contig&, const Contig&) = default;
  };

  // Marks [offset, offset + size) from the in-order point as present.
  common::Result<void, TooManyHoles> add(std::size_t offset, std::size_t size);
  // The bytes present at the in-order point (0 when the first contig starts with a hole).
  std::size_t peek_front() const;
  // Moves the in-order point past `n` present bytes; n beyond peek_front() stops the process.
  void remove_front(std::size_t n);
  // Moves the in-order point `n` bytes into the leading hole: bytes that arrived in order but
  // short of the first out-of-order range, which need no contig of their own. `n` must be below
  // the leading hole (else the process stops).
  void advance_into_hole(std::size_t n);
  bool is_empty() const { return contigs_[0].is_empty(); }
  const std::array<Contig, kContigs>& contigs() const { return contigs_; }
  // "[ (hole) data ... ]" with each hole shown only when nonzero.
  std::string debug_string() const;

 private:
  void remove_at(std::size_t i);
  std::array<Contig, kContigs> contigs_{};
};

}  // namespace ipstack::storage
