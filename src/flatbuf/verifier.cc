#include "flatbuf/verifier.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/result.h"
#include "common/utf8.h"

namespace flatbuf::verifier {
namespace {

using Bytes = std::span<const std::uint8_t>;
template <typename T>
using Result = common::Result<T, Failure>;

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

// The checks return whether they passed; the first one that fails records its Failure, and each
// frame it unwinds through adds its trace line. A valid buffer, the common case, never makes a
// Failure: no error value is built, moved or destroyed on its way.
class Verifier {
 public:
  Verifier(Bytes bytes, const Options& options) : buf_(bytes), opts_(options) {}

  // A table reached through the offset at `pos`.
  bool offset_to_table(std::size_t pos, const TableDescriptor& table) {
    std::uint32_t offset = 0;
    if (!get_uoffset(pos, offset)) return false;
    return verify_table(saturating_add(pos, offset), table);
  }

  bool verify_table(std::size_t pos, const TableDescriptor& table) {
    std::size_t vtable = 0;
    if (!deref_soffset(pos, vtable)) return false;
    std::uint16_t vtable_len = 0;
    if (!get_u16(vtable, vtable_len)) return false;
    if (!is_aligned(saturating_add(vtable, vtable_len), 2, "u16")) return false;
    if (!range_in_buffer(vtable, vtable_len)) return false;
    if (++tables_ > opts_.max_tables) return fail(Failure{.kind = FailureKind::TooManyTables});
    if (++depth_ > opts_.max_depth) return fail(Failure{.kind = FailureKind::DepthLimitReached});
    const TableView view{pos, vtable, vtable_len};
    for (const Field& field : table.fields) {
      if (!verify_field(view, field)) return false;
    }
    --depth_;
    return true;
  }

  Failure take_failure() { return std::move(failure_); }

 private:
  [[gnu::cold, gnu::noinline]] bool fail(Failure f) {
    failure_ = std::move(f);
    return false;
  }

  // The trace line of a frame the failure unwinds through; the limits' failures carry none.
  [[gnu::cold, gnu::noinline]] void trace(const TraceLine& line) {
    switch (failure_.kind) {
      case FailureKind::TooManyTables:
      case FailureKind::ApparentSizeTooLarge:
      case FailureKind::DepthLimitReached:
        return;
      default:
        failure_.trace.push_back(line);
    }
  }

  bool is_aligned(std::size_t pos, std::size_t width, std::string_view type) {
    if (pos % width == 0) return true;
    return fail(Failure{.kind = FailureKind::Unaligned, .name = type, .start = pos});
  }

  bool range_in_buffer(std::size_t pos, std::size_t size) {
    const std::size_t end = saturating_add(pos, size);
    if (end > buf_.size()) return fail(Failure{.kind = FailureKind::RangeOutOfBounds, .start = pos, .end = end});
    apparent_size_ = saturating_add(apparent_size_, size);
    if (apparent_size_ > opts_.max_apparent_size) return fail(Failure{.kind = FailureKind::ApparentSizeTooLarge});
    return true;
  }

  bool in_buffer(std::size_t pos, std::size_t width, std::string_view type) {
    return is_aligned(pos, width, type) && range_in_buffer(pos, width);
  }

  std::uint32_t read_u32(std::size_t pos) const {
    return std::uint32_t{buf_[pos]} | std::uint32_t{buf_[pos + 1]} << 8 | std::uint32_t{buf_[pos + 2]} << 16 |
           std::uint32_t{buf_[pos + 3]} << 24;
  }
  std::uint16_t read_u16(std::size_t pos) const {
    return static_cast<std::uint16_t>(buf_[pos] | buf_[pos + 1] << 8);
  }

  bool get_uoffset(std::size_t pos, std::uint32_t& out) {
    if (!in_buffer(pos, 4, "u32")) return false;
    out = read_u32(pos);
    return true;
  }

  bool get_u16(std::size_t pos, std::uint16_t& out) {
    if (!in_buffer(pos, 2, "u16")) return false;
    out = read_u16(pos);
    return true;
  }

  bool deref_soffset(std::size_t pos, std::size_t& out) {
    if (!in_buffer(pos, 4, "i32")) return false;
    auto offset = static_cast<std::int32_t>(read_u32(pos));
    std::uint64_t magnitude = offset < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(std::int64_t{offset})
                                         : static_cast<std::uint64_t>(offset);
    std::optional<std::size_t> target;
    if (offset > 0) {
      if (magnitude <= pos) target = pos - magnitude;
    } else if (pos <= std::numeric_limits<std::size_t>::max() - magnitude) {
      target = pos + magnitude;
    }
    if (target && *target < buf_.size()) {
      out = *target;
      return true;
    }
    return fail(Failure{.kind = FailureKind::SignedOffsetOutOfBounds, .start = pos, .value = offset});
  }

  // The byte range [start, end) of a vector's elements; `width` bytes each.
  bool vector_range(std::size_t pos, std::size_t width, std::size_t& start, std::size_t& end) {
    std::uint32_t len = 0;
    if (!get_uoffset(pos, len)) return false;
    start = saturating_add(pos, 4);
    const std::size_t size = saturating_mul(len, width);
    if (!range_in_buffer(start, size)) return false;
    end = saturating_add(start, size);
    return true;
  }

  bool verify_string(std::size_t pos) {
    std::size_t start = 0, end = 0;
    if (!vector_range(pos, 1, start, end)) return false;
    const bool has_terminator = end < buf_.size() && buf_[end] == 0;
    if (auto text = common::utf8::validate(buf_.subspan(start, end - start)); !text) {
      return fail(Failure{.kind = FailureKind::Utf8Error, .start = start, .end = end, .detail = text.error().text()});
    }
    if (!opts_.ignore_missing_null_terminator && !has_terminator) {
      return fail(Failure{.kind = FailureKind::MissingNullTerminator, .start = start, .end = end});
    }
    return true;
  }

  bool verify_table_vector(std::size_t pos, const TableDescriptor& table) {
    std::size_t first = 0, end = 0;
    if (!vector_range(pos, 4, first, end)) return false;
    std::size_t index = 0;
    for (std::size_t element = first; element < end; element += 4, ++index) {
      if (!offset_to_table(element, table)) {
        trace(TraceLine{TraceLine::Kind::VectorElement, {}, index, element});
        return false;
      }
    }
    return true;
  }

  static TraceLine field_line(std::string_view name, std::size_t pos) {
    return TraceLine{TraceLine::Kind::TableField, name, 0, pos};
  }

  bool verify_value(const Field& field, std::size_t pos) {
    switch (field.type) {
      case FieldType::U8:
      case FieldType::Bool:
        return range_in_buffer(pos, 1);
      case FieldType::U16:
        return in_buffer(pos, 2, "u16");
      case FieldType::U32:
        return in_buffer(pos, 4, "u32");
      case FieldType::U64:
        return in_buffer(pos, 8, "u64");
      case FieldType::I32:
        return in_buffer(pos, 4, "i32");
      case FieldType::I64:
        return in_buffer(pos, 8, "i64");
      case FieldType::Bytes: {
        std::size_t start = 0, end = 0;
        return vector_range(pos, 1, start, end);
      }
      case FieldType::String:
        return verify_string(pos);
      case FieldType::Table:
        return offset_to_table(pos, *field.table);
      case FieldType::TableVector: {
        std::uint32_t offset = 0;
        if (!get_uoffset(pos, offset)) return false;
        return verify_table_vector(saturating_add(pos, offset), *field.table);
      }
      case FieldType::Union:
        break;
    }
    return true;
  }

  struct TableView {
    std::size_t pos;
    std::size_t vtable;
    std::size_t vtable_len;
  };

  // The position of the field at `slot`, 0 when the table leaves it out (a present field is
  // never at 0: its vtable entry is at least 1).
  bool deref(const TableView& t, std::uint16_t slot, std::size_t& out) {
    out = 0;
    if (slot < t.vtable_len) {
      std::uint16_t entry = 0;
      if (!get_u16(saturating_add(t.vtable, slot), entry)) return false;
      if (entry > 0) out = saturating_add(t.pos, entry);
    }
    return true;
  }

  bool verify_field(const TableView& t, const Field& field) {
    if (field.type == FieldType::Union) return verify_union(t, field);
    std::size_t p = 0;
    if (!deref(t, field.slot, p)) return false;
    if (p != 0) {
      bool ok = false;
      if (field.type == FieldType::Bytes || field.type == FieldType::String) {
        std::uint32_t offset = 0;
        ok = get_uoffset(p, offset) && verify_value(field, saturating_add(p, offset));
      } else {
        ok = verify_value(field, p);
      }
      if (!ok) trace(field_line(field.name, p));
      return ok;
    }
    if (field.required) return fail(Failure{.kind = FailureKind::MissingRequiredField, .name = field.name});
    return true;
  }

  bool verify_union(const TableView& t, const Field& field) {
    std::size_t v = 0, k = 0;
    if (!deref(t, field.slot, v)) return false;
    if (!deref(t, field.type_slot, k)) return false;
    if (v == 0 && k == 0) {
      if (!field.required) return true;
      return fail(Failure{.kind = FailureKind::MissingRequiredField, .name = field.name});
    }
    if (v == 0 || k == 0) {
      return fail(Failure{.kind = FailureKind::InconsistentUnion, .name = field.name, .other_name = field.type_name});
    }
    if (!range_in_buffer(k, 1)) {
      trace(field_line(field.type_name, k));
      return false;
    }
    const std::uint8_t code = buf_[k];
    for (const UnionVariant& variant : field.variants) {
      if (variant.code != code) continue;
      if (offset_to_table(v, *variant.table)) return true;
      trace(TraceLine{TraceLine::Kind::UnionVariant, variant.trace_name, 0, v});
      trace(field_line(field.name, v));
      return false;
    }
    return true;  // a code that names no variant: the decoder refuses it
  }

  Bytes buf_;
  const Options& opts_;
  std::size_t apparent_size_ = 0;
  std::size_t tables_ = 0;
  std::size_t depth_ = 0;
  Failure failure_{.kind = FailureKind::RangeOutOfBounds};  // meaningful once a check has failed
};

Result<std::size_t> verify_from(Bytes bytes, std::size_t root_offset_pos, const TableDescriptor& root,
                                const Options& options) {
  Verifier v(bytes, options);
  if (!v.offset_to_table(root_offset_pos, root)) return std::unexpected(v.take_failure());
  std::uint32_t offset = std::uint32_t{bytes[root_offset_pos]} | std::uint32_t{bytes[root_offset_pos + 1]} << 8 |
                         std::uint32_t{bytes[root_offset_pos + 2]} << 16 |
                         std::uint32_t{bytes[root_offset_pos + 3]} << 24;
  return root_offset_pos + offset;
}

}  // namespace

std::string Failure::text() const {
  std::string text;
  switch (kind) {
    case FailureKind::MissingRequiredField:
      text = fmt::format("Missing required field `{}`.", name);
      break;
    case FailureKind::InconsistentUnion:
      text = fmt::format("Exactly one of union discriminant (`{}`) and value (`{}`) are present.", other_name, name);
      break;
    case FailureKind::Utf8Error:
      text = fmt::format("Utf8 error for string in {}..{}: {}", start, end, detail);
      break;
    case FailureKind::MissingNullTerminator:
      text = fmt::format("String in range [{}, {}) is missing its null terminator.", start, end);
      break;
    case FailureKind::Unaligned:
      text = fmt::format("Type `{}` at position {} is unaligned.", name, start);
      break;
    case FailureKind::RangeOutOfBounds:
      text = fmt::format("Range [{}, {}) is out of bounds.", start, end);
      break;
    case FailureKind::SignedOffsetOutOfBounds:
      text = fmt::format("Signed offset at position {} has value {} which points out of bounds.", start, value);
      break;
    case FailureKind::TooManyTables:
      return "Too many tables.\n";
    case FailureKind::ApparentSizeTooLarge:
      return "Apparent size too large.\n";
    case FailureKind::DepthLimitReached:
      return "Nested table depth limit reached.\n";
  }
  text += '\n';
  for (const TraceLine& line : trace) {
    switch (line.kind) {
      case TraceLine::Kind::TableField:
        text += fmt::format("\twhile verifying table field `{}` at position {}\n", line.name, line.position);
        break;
      case TraceLine::Kind::VectorElement:
        text += fmt::format("\twhile verifying vector element {} at position {}\n", line.index, line.position);
        break;
      case TraceLine::Kind::UnionVariant:
        text += fmt::format("\t while verifying union variant `{}` at position {}\n", line.name, line.position);
        break;
    }
  }
  text += '\n';
  return text;
}

common::Result<std::size_t, Failure> verify_root(std::span<const std::uint8_t> bytes, const TableDescriptor& root,
                                                const Options& options) {
  return verify_from(bytes, 0, root, options);
}

common::Result<std::size_t, Failure> verify_size_prefixed_root(std::span<const std::uint8_t> bytes,
                                                              const TableDescriptor& root, const Options& options) {
  return verify_from(bytes, 4, root, options);
}

bool has_identifier(std::span<const std::uint8_t> bytes, std::string_view identifier) {
  return bytes.size() >= 8 && identifier.size() == 4 && std::memcmp(bytes.data() + 4, identifier.data(), 4) == 0;
}

common::Result<std::size_t, FrameError> check_frame(std::span<const std::uint8_t> bytes, const FrameFormat& format,
                                                   const TableDescriptor& root) {
  if (format.max_length != 0 && bytes.size() > format.max_length) {
    return std::unexpected(FrameError{FrameError::Kind::Oversized, std::nullopt});
  }
  bool identified = format.size_prefixed
                        ? bytes.size() >= 12 && std::memcmp(bytes.data() + 8, format.identifier.data(), 4) == 0
                        : has_identifier(bytes, format.identifier);
  if (!identified) return std::unexpected(FrameError{FrameError::Kind::WrongIdentifier, std::nullopt});
  auto verified = format.size_prefixed ? verify_size_prefixed_root(bytes, root, format.options)
                                       : verify_root(bytes, root, format.options);
  if (!verified) return std::unexpected(FrameError{FrameError::Kind::Malformed, std::move(verified.error())});
  return *verified;
}

}  // namespace flatbuf::verifier
