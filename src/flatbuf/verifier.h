// The FlatBuffers verifier of the system: checks a received buffer against a table descriptor
// under per-format limits (depth, tables, apparent size) before any accessor reads it, and
// reports a failure with its kind and its exact description and trace.
//
//   using Batch = mesh_vpn::generated::tables::VpnPacketBatch;          // from vpn_tables.h
//   auto root = verifier::verify_root(bytes, Batch::kDescriptor, {.max_depth = 4, .max_tables = 33});
//   if (!root) log(root.error().text());   // "Missing required field `packets`.\n\t..."
//   else for (auto packet : Batch(table_reader::Table(bytes, *root)).packets()) use(packet.data());
//
// Positions are byte offsets from the start of the given bytes (for a size-prefixed frame, from
// its size prefix), and so is alignment: a frame at any address verifies alike. Offset arithmetic
// is done in 64 bits and never wraps. The descriptors come from the schemas (`<schema>_tables.h`,
// generated at build time), and verified tables are read through the views beside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_format.h"
#include "common/result.h"

namespace flatbuf::verifier {

enum class FieldType : std::uint8_t {
  U8,           // also flags and enumerations; no alignment
  Bool,
  U16,
  U32,
  U64,
  I32,
  I64,
  Bytes,        // byte vector
  String,       // UTF-8 bytes followed by a zero byte
  Table,        // offset to a sub-table
  TableVector,  // vector of offsets to tables
  Union,        // the value field of a union; its type field sits at `type_slot`
};

struct TableDescriptor;

struct UnionVariant {
  std::uint8_t code;
  std::string_view trace_name;  // "Payload::Prepare"
  const TableDescriptor* table;
};

struct Field {
  std::string_view name;
  std::uint16_t slot;  // vtable byte offset: 4 + 2 × field number
  FieldType type;
  bool required = false;
  const TableDescriptor* table = nullptr;  // Table and TableVector
  std::span<const UnionVariant> variants = {};
  std::string_view type_name = {};  // Union: the name of the type field
  std::uint16_t type_slot = 0;      // Union: the slot of the type field
};

// The fields of one table, in slot order.
struct TableDescriptor {
  std::span<const Field> fields;
};

struct Options {
  std::size_t max_depth = 64;
  std::size_t max_tables = 1'000'000;
  std::size_t max_apparent_size = std::size_t{1} << 31;
  bool ignore_missing_null_terminator = false;
};

enum class FailureKind : std::uint8_t {
  MissingRequiredField,
  InconsistentUnion,
  Utf8Error,
  MissingNullTerminator,
  Unaligned,
  RangeOutOfBounds,
  SignedOffsetOutOfBounds,
  TooManyTables,
  ApparentSizeTooLarge,
  DepthLimitReached,
};

struct TraceLine {
  enum class Kind : std::uint8_t { TableField, VectorElement, UnionVariant };
  Kind kind;
  std::string_view name{};  // field or variant name; empty for vector elements
  std::size_t index = 0;  // vector elements
  std::size_t position = 0;
};

struct Failure {
  FailureKind kind;
  std::string_view name{};      // required field, union value field, unaligned type
  std::string_view other_name{};  // union type field
  std::size_t start = 0;        // range start, or the position of an unaligned or signed offset
  std::size_t end = 0;
  std::int64_t value = 0;       // the signed offset
  std::string detail{};            // the UTF-8 fault
  std::vector<TraceLine> trace{};  // innermost first

  // The text, then for the kinds that carry a trace a line break, one line per trace entry and
  // a final line break; the last three kinds give their text and one line break.
  std::string text() const;
};

// Verifies a plain buffer: root offset at byte 0. Returns the root table's position.
common::Result<std::size_t, Failure> verify_root(std::span<const std::uint8_t> bytes,
                                                              const TableDescriptor& root, const Options& options);
// Verifies a size-prefixed buffer: the prefix is neither examined nor counted; root offset at byte 4.
common::Result<std::size_t, Failure> verify_size_prefixed_root(std::span<const std::uint8_t> bytes,
                                                                            const TableDescriptor& root,
                                                                            const Options& options);

// A framed format: its identifier, upper bound, limits and layout.
struct FrameFormat {
  std::string_view identifier;  // four characters
  std::size_t max_length = 0;   // 0: no upper bound
  Options options{};
  bool size_prefixed = false;
};

// Why check_frame refused a buffer. `failure` is set for Malformed only.
struct FrameError {
  enum class Kind : std::uint8_t { Oversized, WrongIdentifier, Malformed };
  Kind kind;
  std::optional<Failure> failure;
};

// The common check order of framed decoders: the upper bound (Oversized); then a buffer shorter
// than the header or without the identifier (WrongIdentifier); then the verifier (Malformed).
// Returns the root table's position.
common::Result<std::size_t, FrameError> check_frame(std::span<const std::uint8_t> bytes,
                                                                 const FrameFormat& format,
                                                                 const TableDescriptor& root);

// At least 8 bytes with `identifier` at bytes 4..7; nothing else is looked at.
bool has_identifier(std::span<const std::uint8_t> bytes, std::string_view identifier);

}  // namespace flatbuf::verifier

template <>
inline constexpr bool common::kFormatsAsText<flatbuf::verifier::Failure> = true;
