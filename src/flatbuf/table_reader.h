// Field reads from a FlatBuffers table that the verifier has accepted, at any alignment: a
// block nested in an envelope's `data` need not start on an 8-byte boundary, so nothing here
// dereferences a typed pointer into the buffer.
//
//   auto root = verifier::verify_root(bytes, kDescriptor, options);
//   table_reader::Table t(bytes, *root);
//   auto key = t.string(4);                      // slot = vtable byte offset, 4 + 2 × field number
//   auto index = t.scalar<std::uint64_t>(8);     // 0 when absent
//
// The views generated from the schemas (`<schema>_tables.h`) wrap a Table with typed readers
// named after the fields; code reads tables through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

namespace flatbuf::table_reader {

class Table;

// A vector of tables.
class TableVector {
 public:
  TableVector(std::span<const std::uint8_t> buf, std::size_t first, std::size_t size)
      : buf_(buf), first_(first), size_(size) {}
  std::size_t size() const { return size_; }
  Table at(std::size_t i) const;

 private:
  std::span<const std::uint8_t> buf_;
  std::size_t first_;
  std::size_t size_;
};

class Table {
 public:
  Table(std::span<const std::uint8_t> buf, std::size_t pos) : buf_(buf), pos_(pos) {}

  std::span<const std::uint8_t> buffer() const { return buf_; }
  std::size_t position() const { return pos_; }

  // Where the field's value sits, or none when the field is absent.
  std::optional<std::size_t> field(std::uint16_t slot) const;
  bool has(std::uint16_t slot) const { return field(slot).has_value(); }

  template <typename T>
  T scalar(std::uint16_t slot, T fallback = T{}) const {
    auto at = field(slot);
    if (!at) return fallback;
    T v;
    std::memcpy(&v, buf_.data() + *at, sizeof v);  // the wire and this host are little-endian
    return v;
  }
  std::optional<std::span<const std::uint8_t>> bytes(std::uint16_t slot) const;
  std::optional<std::string_view> string(std::uint16_t slot) const;
  std::optional<Table> table(std::uint16_t slot) const;
  std::optional<TableVector> tables(std::uint16_t slot) const;

 private:
  std::span<const std::uint8_t> buf_;
  std::size_t pos_;
};

// A vector of tables read as `T`, a generated view over `Table`.
//
//   for (Ipv4Route route : message.routes().value()) use(route.address());
template <typename T>
class Vector {
 public:
  explicit Vector(TableVector tables) : tables_(tables) {}
  std::size_t size() const { return tables_.size(); }
  bool empty() const { return tables_.size() == 0; }
  T operator[](std::size_t i) const { return T(tables_.at(i)); }
  const TableVector& raw() const { return tables_; }

  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Vector* v, std::size_t i) : v_(v), i_(i) {}
    T operator*() const { return (*v_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Vector* v_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  TableVector tables_;
};

}  // namespace flatbuf::table_reader
