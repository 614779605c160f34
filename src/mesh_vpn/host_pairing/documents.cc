#include "mesh_vpn/host_pairing/documents.h"

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mesh_vpn::host_pairing::documents {

namespace {

using json = nlohmann::json;

// A first pass over the body that sees what the document tree no longer shows: a member given
// twice (the tree keeps the last) and the nesting depth (checked before any tree is built).
class Checker final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    names_.emplace_back();
    return ++depth_ <= kMaxDepth;
  }
  bool key(string_t& name) override { return names_.back().insert(name).second; }
  bool end_object() override {
    names_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return ++depth_ <= kMaxDepth; }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> names_;  // member names of each open object
};

}  // namespace

std::optional<json> read_value(std::string_view body) {
  // The JSON reader would pass over a byte order mark; an answer is the value alone.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Checker checker;
  if (!json::sax_parse(body, &checker, json::input_format_t::json, /*strict=*/true)) return std::nullopt;
  json document = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

std::optional<json> read_object(std::string_view body) {
  auto document = read_value(body);
  if (!document || !document->is_object()) return std::nullopt;
  return document;
}

const json* member(const json& object, std::string_view name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view name) {
  const json* value = member(object, name);
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

}  // namespace mesh_vpn::host_pairing::documents
