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

Failure failure(FailureKind kind) { return Failure{.kind = kind}; }

class Verifier {
 public:
  Verifier(Bytes bytes, const Options& options) : buf_(bytes), opts_(options) {}

  // A table reached through the offset at `pos`.
  Result<void> offset_to_table(std::size_t pos, const TableDescriptor& table) {
    auto offset = get_uoffset(pos);
    if (!offset) return std::unexpected(std::move(offset.error()));
    return verify_table(saturating_add(pos, *offset), table);
  }

 private:
  Result<void> is_aligned(std::size_t pos, std::size_t width, std::string_view type) {
    if (pos % width == 0) return {};
    Failure f = failure(FailureKind::Unaligned);
    f.name = type;
    f.start = pos;
    return std::unexpected(std::move(f));
  }

  Result<void> range_in_buffer(std::size_t pos, std::size_t size) {
    std::size_t end = saturating_add(pos, size);
    if (end > buf_.size()) {
      Failure f = failure(FailureKind::RangeOutOfBounds);
      f.start = pos;
      f.end = end;
      return std::unexpected(std::move(f));
    }
    apparent_size_ = saturating_add(apparent_size_, size);
    if (apparent_size_ > opts_.max_apparent_size) return std::unexpected(failure(FailureKind::ApparentSizeTooLarge));
    return {};
  }

  Result<void> in_buffer(std::size_t pos, std::size_t width, std::string_view type) {
    if (auto r = is_aligned(pos, width, type); !r) return r;
    return range_in_buffer(pos, width);
  }

  std::uint32_t read_u32(std::size_t pos) const {
    return std::uint32_t{buf_[pos]} | std::uint32_t{buf_[pos + 1]} << 8 | std::uint32_t{buf_[pos + 2]} << 16 |
           std::uint32_t{buf_[pos + 3]} << 24;
  }
  std::uint16_t read_u16(std::size_t pos) const {
    return static_cast<std::uint16_t>(buf_[pos] | buf_[pos + 1] << 8);
  }

  Result<std::uint32_t> get_uoffset(std::size_t pos) {
    if (auto r = in_buffer(pos, 4, "u32"); !r) return std::unexpected(std::move(r.error()));
    return read_u32(pos);
  }

  Result<std::uint16_t> get_u16(std::size_t pos) {
    if (auto r = in_buffer(pos, 2, "u16"); !r) return std::unexpected(std::move(r.error()));
    return read_u16(pos);
  }

  Result<std::size_t> deref_soffset(std::size_t pos) {
    if (auto r = in_buffer(pos, 4, "i32"); !r) return std::unexpected(std::move(r.error()));
    auto offset = static_cast<std::int32_t>(read_u32(pos));
    std::uint64_t magnitude = offset < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(std::int64_t{offset})
                                         : static_cast<std::uint64_t>(offset);
    std::optional<std::size_t> target;
    if (offset > 0) {
      if (magnitude <= pos) target = pos - magnitude;
    } else if (pos <= std::numeric_limits<std::size_t>::max() - magnitude) {
      target = pos + magnitude;
    }
    if (target && *target < buf_.size()) return *target;
    Failure f = failure(FailureKind::SignedOffsetOutOfBounds);
    f.start = pos;
    f.value = offset;
    return std::unexpected(std::move(f));
  }

  // The byte range of a vector's elements; `width` bytes each.
  Result<std::pair<std::size_t, std::size_t>> vector_range(std::size_t pos, std::size_t width) {
    auto len = get_uoffset(pos);
    if (!len) return std::unexpected(std::move(len.error()));
    std::size_t start = saturating_add(pos, 4);
    std::size_t size = saturating_mul(*len, width);
    if (auto r = range_in_buffer(start, size); !r) return std::unexpected(std::move(r.error()));
    return std::pair{start, saturating_add(start, size)};
  }

  Result<void> verify_string(std::size_t pos) {
    auto range = vector_range(pos, 1);
    if (!range) return std::unexpected(std::move(range.error()));
    auto [start, end] = *range;
    bool has_terminator = end < buf_.size() && buf_[end] == 0;
    if (auto text = common::utf8::validate(buf_.subspan(start, end - start)); !text) {
      Failure f = failure(FailureKind::Utf8Error);
      f.start = start;
      f.end = end;
      f.detail = text.error().text();
      return std::unexpected(std::move(f));
    }
    if (!opts_.ignore_missing_null_terminator && !has_terminator) {
      Failure f = failure(FailureKind::MissingNullTerminator);
      f.start = start;
      f.end = end;
      return std::unexpected(std::move(f));
    }
    return {};
  }

  Result<void> verify_table_vector(std::size_t pos, const TableDescriptor& table) {
    auto range = vector_range(pos, 4);
    if (!range) return std::unexpected(std::move(range.error()));
    std::size_t index = 0;
    for (std::size_t element = range->first; element < range->second; element += 4, ++index) {
      if (auto r = offset_to_table(element, table); !r) {
        return traced(std::move(r), TraceLine{TraceLine::Kind::VectorElement, {}, index, element});
      }
    }
    return {};
  }

  static Result<void> traced(Result<void> r, TraceLine line) {
    if (!r) {
      switch (r.error().kind) {
        case FailureKind::TooManyTables:
        case FailureKind::ApparentSizeTooLarge:
        case FailureKind::DepthLimitReached:
          break;
        default:
          r.error().trace.push_back(line);
      }
    }
    return r;
  }

  static TraceLine field_line(std::string_view name, std::size_t pos) {
    return TraceLine{TraceLine::Kind::TableField, name, 0, pos};
  }

  Result<void> verify_value(const Field& field, std::size_t pos) {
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
        auto r = vector_range(pos, 1);
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
      }
      case FieldType::String:
        return verify_string(pos);
      case FieldType::Table:
        return offset_to_table(pos, *field.table);
      case FieldType::TableVector:
        return verify_offset_then(pos, [&](std::size_t target) { return verify_table_vector(target, *field.table); });
      case FieldType::Union:
        break;
    }
    return {};
  }

  template <typename F>
  Result<void> verify_offset_then(std::size_t pos, F&& next) {
    auto offset = get_uoffset(pos);
    if (!offset) return std::unexpected(std::move(offset.error()));
    return next(saturating_add(pos, *offset));
  }

  struct TableView {
    std::size_t pos;
    std::size_t vtable;
    std::size_t vtable_len;
  };

  Result<std::optional<std::size_t>> deref(const TableView& t, std::uint16_t slot) {
    if (slot < t.vtable_len) {
      auto entry = get_u16(saturating_add(t.vtable, slot));
      if (!entry) return std::unexpected(std::move(entry.error()));
      if (*entry > 0) return std::optional<std::size_t>(saturating_add(t.pos, *entry));
    }
    return std::optional<std::size_t>();
  }

  Result<void> verify_field(const TableView& t, const Field& field) {
    if (field.type == FieldType::Union) return verify_union(t, field);
    auto pos = deref(t, field.slot);
    if (!pos) return std::unexpected(std::move(pos.error()));
    if (*pos) {
      std::size_t p = **pos;
      Result<void> r = field.type == FieldType::Bytes || field.type == FieldType::String
                           ? verify_offset_then(p, [&](std::size_t target) { return verify_value(field, target); })
                           : verify_value(field, p);
      return traced(std::move(r), field_line(field.name, p));
    }
    if (field.required) {
      Failure f = failure(FailureKind::MissingRequiredField);
      f.name = field.name;
      return std::unexpected(std::move(f));
    }
    return {};
  }

  Result<void> verify_union(const TableView& t, const Field& field) {
    auto value_pos = deref(t, field.slot);
    if (!value_pos) return std::unexpected(std::move(value_pos.error()));
    auto type_pos = deref(t, field.type_slot);
    if (!type_pos) return std::unexpected(std::move(type_pos.error()));
    if (!*value_pos && !*type_pos) {
      if (!field.required) return {};
      Failure f = failure(FailureKind::MissingRequiredField);
      f.name = field.name;
      return std::unexpected(std::move(f));
    }
    if (!*value_pos || !*type_pos) {
      Failure f = failure(FailureKind::InconsistentUnion);
      f.name = field.name;
      f.other_name = field.type_name;
      return std::unexpected(std::move(f));
    }
    std::size_t k = **type_pos;
    std::size_t v = **value_pos;
    if (auto r = traced(range_in_buffer(k, 1), field_line(field.type_name, k)); !r) return r;
    std::uint8_t code = buf_[k];
    for (const UnionVariant& variant : field.variants) {
      if (variant.code != code) continue;
      Result<void> r = offset_to_table(v, *variant.table);
      r = traced(std::move(r), TraceLine{TraceLine::Kind::UnionVariant, variant.trace_name, 0, v});
      return traced(std::move(r), field_line(field.name, v));
    }
    return {};  // a code that names no variant: the decoder refuses it
  }

 public:
  Result<void> verify_table(std::size_t pos, const TableDescriptor& table) {
    auto vtable = deref_soffset(pos);
    if (!vtable) return std::unexpected(std::move(vtable.error()));
    auto vtable_len = get_u16(*vtable);
    if (!vtable_len) return std::unexpected(std::move(vtable_len.error()));
    if (auto r = is_aligned(saturating_add(*vtable, *vtable_len), 2, "u16"); !r) return r;
    if (auto r = range_in_buffer(*vtable, *vtable_len); !r) return r;
    if (++tables_ > opts_.max_tables) return std::unexpected(failure(FailureKind::TooManyTables));
    if (++depth_ > opts_.max_depth) return std::unexpected(failure(FailureKind::DepthLimitReached));
    TableView view{pos, *vtable, *vtable_len};
    for (const Field& field : table.fields) {
      if (auto r = verify_field(view, field); !r) return r;
    }
    --depth_;
    return {};
  }

 private:
  Bytes buf_;
  const Options& opts_;
  std::size_t apparent_size_ = 0;
  std::size_t tables_ = 0;
  std::size_t depth_ = 0;
};

Result<std::size_t> verify_from(Bytes bytes, std::size_t root_offset_pos, const TableDescriptor& root,
                                const Options& options) {
  Verifier v(bytes, options);
  if (auto r = v.offset_to_table(root_offset_pos, root); !r) return std::unexpected(std::move(r.error()));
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
