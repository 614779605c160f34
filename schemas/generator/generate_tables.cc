// Writes the reading side of one FlatBuffers schema from flatc's binary schema (.bfbs): for every
// table a view class over `flatbuf::table_reader::Table` with its slots, its typed field readers
// (any alignment) and its verifier descriptor, and for every union an enumeration of its codes.
// The schema is the one place a table is written down; builders come from flatc's C++ output.
//
//   generate_tables vpn.bfbs vpn.fbs vpn_tables.h
//
// Tables come out referenced-first. A field type the verifier cannot describe (a vector of
// strings or of scalars other than bytes, a struct, a float) gets its slot only, and its table,
// and every table that refers to it, no descriptor. A table marked `(unchecked)` is left out of
// the variants its unions verify: its code passes the verifier untouched, and has no reader.
// A union has no untyped reader: `payload_as_offer()` and its siblings read the value only when
// the type field names their variant.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <flatbuffers/reflection_generated.h>

namespace {

using reflection::BaseType;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "generate_tables: %s\n", why.c_str());
  std::exit(1);
}

std::string unqualified(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

std::string cpp_namespace(const std::string& name) {
  auto dot = name.rfind('.');
  std::string ns = dot == std::string::npos ? "" : name.substr(0, dot);
  std::string out;
  for (char c : ns) out += c == '.' ? std::string("::") : std::string(1, c);
  return out;
}

// pub_key -> kPubKey
std::string constant(const std::string& field) {
  std::string out = "k";
  bool upper = true;
  for (char c : field) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// IntroductionRequest -> introduction_request
std::string snake(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (std::isupper(c)) {
      if (i != 0) out += '_';
      out += static_cast<char>(std::tolower(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct Scalar {
  const char* cpp;      // reader type
  const char* verify;   // verifier FieldType, or nullptr
};

// The scalar base types the readers know; others give nullptr.
const Scalar* scalar_of(BaseType t) {
  static const Scalar kBool{"bool", "Bool"}, kU8{"std::uint8_t", "U8"}, kU16{"std::uint16_t", "U16"},
      kU32{"std::uint32_t", "U32"}, kU64{"std::uint64_t", "U64"}, kI32{"std::int32_t", "I32"},
      kI64{"std::int64_t", "I64"};
  switch (t) {
    case BaseType::Bool: return &kBool;
    case BaseType::UType:
    case BaseType::UByte: return &kU8;
    case BaseType::UShort: return &kU16;
    case BaseType::UInt: return &kU32;
    case BaseType::ULong: return &kU64;
    case BaseType::Int: return &kI32;
    case BaseType::Long: return &kI64;
    default: return nullptr;
  }
}

class Generator {
 public:
  Generator(const reflection::Schema& schema, std::string source) : schema_(schema), source_(std::move(source)) {}

  std::string run() {
    const auto& objects = *schema_.objects();
    for (flatbuffers::uoffset_t i = 0; i < objects.size(); ++i) {
      if (objects.Get(i)->is_struct()) fail("structs are not supported: " + objects.Get(i)->name()->str());
    }
    for (flatbuffers::uoffset_t i = 0; i < objects.size(); ++i) visit(static_cast<int>(i));
    std::string ns;
    for (int index : order_) {
      std::string object_ns = cpp_namespace(objects.Get(static_cast<flatbuffers::uoffset_t>(index))->name()->str());
      if (!ns.empty() && object_ns != ns) fail("one namespace per schema");
      ns = object_ns;
    }
    std::ostringstream out;
    out << "// Generated from " << source_ << " by schemas/generator/generate_tables.cc: do not edit.\n"
        << "// Views of verified tables (slots, field readers at any alignment, verifier descriptors).\n"
        << "#pragma once\n\n#include <cstdint>\n#include <optional>\n#include <span>\n#include <string_view>\n\n"
        << "#include \"flatbuf/table_reader.h\"\n#include \"flatbuf/verifier.h\"\n\n"
        << "namespace " << ns << (ns.empty() ? "" : "::") << "tables {\n";
    const auto& enums = *schema_.enums();
    for (flatbuffers::uoffset_t i = 0; i < enums.size(); ++i) emit_enum(out, *enums.Get(i));
    for (int index : order_) emit_table(out, index);
    out << "\n}  // namespace " << ns << (ns.empty() ? "" : "::") << "tables\n";
    return out.str();
  }

 private:
  const reflection::Object& object(int index) const {
    return *schema_.objects()->Get(static_cast<flatbuffers::uoffset_t>(index));
  }
  const reflection::Enum& enumeration(int index) const {
    return *schema_.enums()->Get(static_cast<flatbuffers::uoffset_t>(index));
  }

  // A table marked (unchecked): as a union variant it passes verification without a look.
  static bool unchecked(const reflection::Object& o) {
    return o.attributes() && o.attributes()->LookupByKey("unchecked") != nullptr;
  }

  std::vector<const reflection::Field*> fields_by_slot(const reflection::Object& o) const {
    std::vector<const reflection::Field*> fields(o.fields()->begin(), o.fields()->end());
    std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->id() < b->id(); });
    return fields;
  }

  // The objects a table refers to, each before the tables that refer to it; no cycles.
  void visit(int index) {
    if (done_.count(index)) return;
    if (!visiting_.insert(index).second) fail("recursive table " + object(index).name()->str());
    for (const auto* f : fields_by_slot(object(index))) {
      const auto* t = f->type();
      if (t->base_type() == BaseType::Obj || (t->base_type() == BaseType::Vector && t->element() == BaseType::Obj)) {
        visit(t->index());
      } else if (t->base_type() == BaseType::Union) {
        const auto& values = *enumeration(t->index()).values();
        for (flatbuffers::uoffset_t v = 0; v < values.size(); ++v) {
          const auto* u = values.Get(v)->union_type();
          if (u && u->base_type() == BaseType::Obj) visit(u->index());
        }
      }
    }
    visiting_.erase(index);
    done_.insert(index);
    order_.push_back(index);
    bool describable = true;
    for (const auto* f : fields_by_slot(object(index))) describable = describable && describable_field(*f);
    if (describable) described_.insert(index);
  }

  bool describable_field(const reflection::Field& f) const {
    const auto* t = f.type();
    switch (t->base_type()) {
      case BaseType::String: return true;
      case BaseType::Obj: return described_.count(t->index()) != 0;
      case BaseType::Vector:
        if (t->element() == BaseType::UByte) return true;
        return t->element() == BaseType::Obj && described_.count(t->index()) != 0;
      case BaseType::Union: {
        const auto& values = *enumeration(t->index()).values();
        for (flatbuffers::uoffset_t v = 0; v < values.size(); ++v) {
          const auto* u = values.Get(v)->union_type();
          if (u && u->base_type() == BaseType::Obj && !described_.count(u->index())) return false;
        }
        return true;
      }
      default: return scalar_of(t->base_type()) && scalar_of(t->base_type())->verify;
    }
  }

  void emit_enum(std::ostringstream& out, const reflection::Enum& e) {
    if (!e.is_union()) fail("enumerations are not supported: " + e.name()->str());
    out << "\n// The codes of union " << unqualified(e.name()->str()) << ".\n"
        << "enum class " << unqualified(e.name()->str()) << " : std::uint8_t {\n";
    const auto& values = *e.values();
    for (flatbuffers::uoffset_t v = 0; v < values.size(); ++v) {
      out << "  " << values.Get(v)->name()->str() << " = " << values.Get(v)->value() << ",\n";
    }
    out << "};\n";
  }

  void emit_table(std::ostringstream& out, int index) {
    const auto& o = object(index);
    const std::string name = unqualified(o.name()->str());
    const auto fields = fields_by_slot(o);
    out << "\nclass " << name << " {\n public:\n";
    // Slots: vtable byte offsets.
    for (const auto* f : fields) {
      out << "  static constexpr std::uint16_t " << constant(f->name()->str()) << " = " << f->offset() << ";\n";
    }
    if (described_.count(index)) emit_descriptor(out, fields);
    out << "\n  explicit " << name << "(::flatbuf::table_reader::Table table) : table_(table) {}\n"
        << "  const ::flatbuf::table_reader::Table& raw() const { return table_; }\n";
    for (const auto* f : fields) emit_reader(out, *f);
    out << "\n private:\n  ::flatbuf::table_reader::Table table_;\n};\n";
  }

  // The union variants, then the fields in slot order with the union type fields folded into
  // their unions, then the descriptor over them.
  void emit_descriptor(std::ostringstream& out, const std::vector<const reflection::Field*>& fields) {
    for (const auto* f : fields) {
      if (f->type()->base_type() == BaseType::Union) emit_variants(out, *f);
    }
    bool has_fields = std::any_of(fields.begin(), fields.end(),
                                  [](auto* f) { return f->type()->base_type() != BaseType::UType; });
    if (!has_fields) {
      out << "  static constexpr ::flatbuf::verifier::TableDescriptor kDescriptor{};\n";
      return;
    }
    out << "  // The fields in slot order, as the verifier checks them.\n"
        << "  static constexpr ::flatbuf::verifier::Field kFields[] = {\n";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto* f = fields[i];
      const auto* t = f->type();
      if (t->base_type() == BaseType::UType) continue;  // checked with its union
      std::string n = f->name()->str();
      out << "      {.name = \"" << n << "\", .slot = " << constant(n) << ", .type = ::flatbuf::verifier::FieldType::";
      switch (t->base_type()) {
        case BaseType::String: out << "String"; break;
        case BaseType::Obj: out << "Table"; break;
        case BaseType::Vector: out << (t->element() == BaseType::UByte ? "Bytes" : "TableVector"); break;
        case BaseType::Union: out << "Union"; break;
        default: out << scalar_of(t->base_type())->verify;
      }
      if (f->required()) out << ", .required = true";
      if (t->base_type() == BaseType::Obj || (t->base_type() == BaseType::Vector && t->element() == BaseType::Obj)) {
        out << ", .table = &" << unqualified(object(t->index()).name()->str()) << "::kDescriptor";
      }
      if (t->base_type() == BaseType::Union) {
        const reflection::Field* type_field = i > 0 ? fields[i - 1] : nullptr;
        if (!type_field || type_field->type()->base_type() != BaseType::UType) fail("union without its type field: " + n);
        out << ", .variants = " << constant(n) << "Variants, .type_name = \"" << type_field->name()->str()
            << "\", .type_slot = " << constant(type_field->name()->str());
      }
      out << "},\n";
    }
    out << "  };\n  static constexpr ::flatbuf::verifier::TableDescriptor kDescriptor{kFields};\n";
  }

  void emit_variants(std::ostringstream& out, const reflection::Field& f) {
    const auto& e = enumeration(f.type()->index());
    std::string union_name = unqualified(e.name()->str());
    out << "  static constexpr ::flatbuf::verifier::UnionVariant " << constant(f.name()->str()) << "Variants[] = {\n";
    const auto& values = *e.values();
    for (flatbuffers::uoffset_t v = 0; v < values.size(); ++v) {
      const auto* u = values.Get(v)->union_type();
      if (!u || u->base_type() != BaseType::Obj || unchecked(object(u->index()))) continue;
      out << "      {" << values.Get(v)->value() << ", \"" << union_name << "::" << values.Get(v)->name()->str()
          << "\", &" << unqualified(object(u->index()).name()->str()) << "::kDescriptor},\n";
    }
    out << "  };\n";
  }

  void emit_reader(std::ostringstream& out, const reflection::Field& f) {
    const auto* t = f.type();
    std::string n = f.name()->str();
    if (n == "raw") fail("a field named raw hides the table accessor");
    std::string k = constant(n);
    auto optional = [&](const std::string& type, const std::string& expr) {
      if (f.required()) {
        out << "  " << type << " " << n << "() const { return " << expr << ".value(); }\n";
      } else {
        out << "  std::optional<" << type << "> " << n << "() const { return " << expr << "; }\n";
      }
    };
    switch (t->base_type()) {
      case BaseType::String: optional("std::string_view", "table_.string(" + k + ")"); return;
      case BaseType::Obj: {
        std::string sub = unqualified(object(t->index()).name()->str());
        if (f.required()) {
          out << "  " << sub << " " << n << "() const { return " << sub << "(table_.table(" << k << ").value()); }\n";
        } else {
          out << "  std::optional<" << sub << "> " << n << "() const {\n    auto t = table_.table(" << k
              << ");\n    return t ? std::optional<" << sub << ">(" << sub << "(*t)) : std::nullopt;\n  }\n";
        }
        return;
      }
      case BaseType::Vector:
        if (t->element() == BaseType::UByte) {
          optional("std::span<const std::uint8_t>", "table_.bytes(" + k + ")");
        } else if (t->element() == BaseType::Obj) {
          std::string sub = unqualified(object(t->index()).name()->str());
          std::string vec = "::flatbuf::table_reader::Vector<" + sub + ">";
          if (f.required()) {
            out << "  " << vec << " " << n << "() const { return " << vec << "(table_.tables(" << k << ").value()); }\n";
          } else {
            out << "  std::optional<" << vec << "> " << n << "() const {\n    auto v = table_.tables(" << k
                << ");\n    return v ? std::optional<" << vec << ">(" << vec << "(*v)) : std::nullopt;\n  }\n";
          }
        }
        return;  // other vectors: the slot only
      case BaseType::Union: {
        // Only typed readers, each of which checks the code before it looks at the value: the
        // verifier checks the value of a code it knows only, so for any other code (and for an
        // unchecked variant) the value's offset may point anywhere, also far past the buffer.
        const auto& e = enumeration(t->index());
        const auto& values = *e.values();
        for (flatbuffers::uoffset_t v = 0; v < values.size(); ++v) {
          const auto* u = values.Get(v)->union_type();
          if (!u || u->base_type() != BaseType::Obj || unchecked(object(u->index()))) continue;
          std::string variant = values.Get(v)->name()->str();
          std::string sub = unqualified(object(u->index()).name()->str());
          out << "  std::optional<" << sub << "> " << n << "_as_" << snake(variant) << "() const {\n"
              << "    auto t = " << n << "_type() == " << values.Get(v)->value() << " ? table_.table(" << k
              << ") : std::nullopt;\n    return t ? std::optional<" << sub << ">(" << sub
              << "(*t)) : std::nullopt;\n  }\n";
        }
        return;
      }
      default: break;
    }
    const Scalar* s = scalar_of(t->base_type());
    if (!s) return;  // the slot only
    std::string stored = t->base_type() == BaseType::Bool ? "std::uint8_t" : s->cpp;
    std::string value = "table_.scalar<" + stored + ">(" + k;
    if (f.optional()) {
      out << "  std::optional<" << s->cpp << "> " << n << "() const {\n    if (!table_.has(" << k
          << ")) return std::nullopt;\n    return " << value << ")" << (t->base_type() == BaseType::Bool ? " != 0" : "")
          << ";\n  }\n";
      return;
    }
    std::string fallback =
        f.default_integer() == 0 ? "" : ", static_cast<" + stored + ">(" + std::to_string(f.default_integer()) + "LL)";
    out << "  " << s->cpp << " " << n << "() const { return " << value << fallback << ")"
        << (t->base_type() == BaseType::Bool ? " != 0" : "") << "; }\n";
  }

  const reflection::Schema& schema_;
  std::string source_;
  std::set<int> done_, visiting_, described_;
  std::vector<int> order_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: generate_tables <schema.bfbs> <schema name> <output.h>");
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (bytes.empty() || !reflection::VerifySchemaBuffer(verifier)) fail(std::string("not a binary schema: ") + argv[1]);
  std::string text = Generator(*reflection::GetSchema(bytes.data()), argv[2]).run();
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.good()) fail(std::string("cannot write ") + argv[3]);
  return 0;
}
