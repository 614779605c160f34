#include "common/toml/record.h"

#include <fmt/format.h>

#include "common/result.h"

namespace common::toml::detail {

common::Result<void, ReadError> read_fields(const Value& v, std::string_view record, std::span<const Field> fields,
                                           bool skip_unknown, bool table_only, const FieldReader& read_field) {
  if (v.kind == Value::Kind::Array && !table_only) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.array.size()) {
        if (!fields[i].required) continue;
        return std::unexpected(ReadError::at(
            v.position, fmt::format("invalid length {}, expected struct {} with {} elements", i, record, fields.size())));
      }
      if (auto r = read_field(i, v.array[i]); !r) return std::unexpected(within(r.error(), fields[i].name, v.array[i].position));
    }
    return {};
  }
  if (v.kind != Value::Kind::Table) {
    return std::unexpected(invalid_type(v, fmt::format("struct {}", record)));
  }
  std::vector<bool> seen(fields.size(), false);
  for (const Entry& entry : v.table) {
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == entry.key) {
        index = i;
        break;
      }
    }
    if (index == fields.size()) {
      if (skip_unknown) continue;
      std::vector<std::string_view> names;
      for (const auto& f : fields) names.push_back(f.name);
      return std::unexpected(ReadError::at(
          entry.key_position, fmt::format("unknown field `{}`, expected {}", entry.key, expected_list(names))));
    }
    if (seen[index]) return std::unexpected(ReadError::at(entry.key_position, fmt::format("duplicate field `{}`", entry.key)));
    if (auto r = read_field(index, entry.value); !r) return std::unexpected(within(r.error(), entry.key, entry.value.position));
    seen[index] = true;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(ReadError::at(v.position, fmt::format("missing field `{}`", fields[i].name)));
    }
  }
  return {};
}

}  // namespace common::toml::detail
