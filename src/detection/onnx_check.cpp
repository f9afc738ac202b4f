/*
 * Walks the protobuf bytes of an ONNX model without building it, and returns a text for the first
 * damage found or none. The model's graph is read twice: first for its initialisers and inputs,
 * then for its nodes in file order, with a growing set of known value names. Tensors are checked
 * for as many values as their shape needs, both as initialisers and inside node attributes. Graphs
 * inside attributes go through the same check recursively. The fields are views into the caller's
 * bytes, which must stay alive during the call.
 */
#include "detection/onnx_check.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace korvane {

namespace {

// Field numbers of onnx.proto.
constexpr std::uint32_t kModelGraph = 7;
// A number has meaning only within its own message: 5 is an initialiser in a graph, an attribute
// in a node, a tensor in an attribute and int32 data in a tensor. Each walker must therefore
// compare only with the constants of its message.
constexpr std::uint32_t kGraphNode = 1;
constexpr std::uint32_t kGraphInitializer = 5;
constexpr std::uint32_t kGraphInput = 11;
constexpr std::uint32_t kValueInfoName = 1;
constexpr std::uint32_t kNodeInput = 1;
constexpr std::uint32_t kNodeOutput = 2;
constexpr std::uint32_t kNodeOpType = 4;
constexpr std::uint32_t kNodeAttribute = 5;
constexpr std::uint32_t kAttributeTensor = 5;
constexpr std::uint32_t kAttributeGraph = 6;
constexpr std::uint32_t kAttributeTensors = 10;
constexpr std::uint32_t kAttributeGraphs = 11;
constexpr std::uint32_t kTensorDims = 1;
constexpr std::uint32_t kTensorDataType = 2;
constexpr std::uint32_t kTensorFloatData = 4;
constexpr std::uint32_t kTensorInt32Data = 5;
constexpr std::uint32_t kTensorStringData = 6;
constexpr std::uint32_t kTensorInt64Data = 7;
constexpr std::uint32_t kTensorName = 8;
constexpr std::uint32_t kTensorRawData = 9;
constexpr std::uint32_t kTensorDoubleData = 10;
constexpr std::uint32_t kTensorUint64Data = 11;
constexpr std::uint32_t kTensorDataLocation = 14;

// Values are the low three bits of a field's key. The group types 3 and 4 have no entry, so a
// message that uses them is refused.
enum class Wire : std::uint32_t { varint = 0, fixed64 = 1, bytes = 2, fixed32 = 5 };

// Graphs nested in attributes deeper than this are refused rather than walked.
constexpr int kMaxDepth = 32;
// A tensor of more values than this cannot be in a file that fits in memory.
constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 40;

// The wire type decides which member is filled; the other keeps its default. The payload is a view
// into the message, not a copy.
struct Field {
    std::uint32_t number = 0;
    Wire wire = Wire::varint;
    std::uint64_t value = 0;   // varint and fixed fields
    std::string_view payload;  // length-delimited fields
};

// Reads the fields of one message front to back.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    bool done() const { return rest_.empty(); }

    // The next field, or none when the message is cut short or of an unknown wire type.
    std::optional<Field> next() {
        // The key holds the field number above three bits of wire type: 0x3A is 58, so field 7 of
        // type 2, a length-delimited field. Number 0 and numbers above 2^29 - 1 are invalid in
        // protobuf and end the reading.
        const auto key = varint();
        if (!key || (*key >> 3) == 0 || (*key >> 3) > 0x1FFFFFFF) {
            return std::nullopt;
        }
        Field f;
        f.number = static_cast<std::uint32_t>(*key >> 3);
        // The cast can yield a value without an enumerator. Such a value matches no case and
        // reaches the final return, which reports none.
        f.wire = static_cast<Wire>(*key & 7);
        switch (f.wire) {
            case Wire::varint: {
                const auto v = varint();
                if (!v) {
                    return std::nullopt;
                }
                f.value = *v;
                return f;
            }
            case Wire::fixed64:
            case Wire::fixed32: {
                const std::size_t n = f.wire == Wire::fixed64 ? 8 : 4;
                if (rest_.size() < n) {
                    return std::nullopt;
                }
                for (std::size_t i = 0; i < n; ++i) {
                    // Assembled byte by byte, lowest first, so the result does not depend on the
                    // machine's byte order.
                    f.value |= std::uint64_t{static_cast<unsigned char>(rest_[i])} << (8 * i);
                }
                rest_.remove_prefix(n);
                return f;
            }
            case Wire::bytes: {
                const auto n = varint();
                // The length is compared as 64 bits before it is narrowed to size_t, so a huge one
                // cannot wrap into a small one. A length of 0 is valid and gives an empty payload.
                if (!n || *n > rest_.size()) {
                    return std::nullopt;
                }
                f.payload = rest_.substr(0, static_cast<std::size_t>(*n));
                rest_.remove_prefix(static_cast<std::size_t>(*n));
                return f;
            }
        }
        return std::nullopt;
    }

    // Seven bits per byte, lowest group first, with the top bit meaning that more follow: AC 02 is
    // 44 + 2 * 128 = 300. It stops after ten bytes, when the shift would pass 63, and gives none
    // if the last of them still asks for more.
    std::optional<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (rest_.empty()) {
                return std::nullopt;
            }
            const auto byte = static_cast<unsigned char>(rest_.front());
            rest_.remove_prefix(1);
            v |= std::uint64_t{byte & 0x7Fu} << shift;
            if ((byte & 0x80u) == 0) {
                return v;
            }
        }
        return std::nullopt;
    }

  private:
    std::string_view rest_;
};

// The count of varints in a packed field, none when one is cut short.
std::optional<std::uint64_t> packed_varints(std::string_view payload) {
    // A packed field stores no count, so the values must be decoded to find where each one ends.
    // The bytes AC 02 count as one value, an empty payload as none.
    Reader r(payload);
    std::uint64_t count = 0;
    while (!r.done()) {
        if (!r.varint()) {
            return std::nullopt;
        }
        ++count;
    }
    return count;
}

// The bytes of one value of an ONNX data type in raw_data (0: strings, which have none),
// none for a type the format does not define.
std::optional<std::uint64_t> element_size(std::uint64_t data_type) {
    switch (data_type) {
        case 2:   // uint8
        case 3:   // int8
        case 9:   // bool
        case 17:  // float8 variants
        case 18:
        case 19:
        case 20:
            return 1;
        case 4:   // uint16
        case 5:   // int16
        case 10:  // float16
        case 16:  // bfloat16
            return 2;
        case 1:   // float
        case 6:   // int32
        case 12:  // uint32
            return 4;
        case 7:   // int64
        case 11:  // double
        case 13:  // uint64
        case 14:  // complex64
            return 8;
        case 15:  // complex128
            return 16;
        case 8:  // string
            // 0 differs from none: a string tensor passes the type check and is counted by its
            // string entries, but is refused if it carries raw data.
            return 0;
        default:
            return std::nullopt;
    }
}

std::string shape_text(const std::vector<std::int64_t>& dims) {
    return fmt::format("[{}]", fmt::join(dims, ", "));
}

// Gathers the fields in whatever order they come and judges them only after the last one, since
// the shape, the type and the values may be in any order.
std::optional<std::string> tensor_damage(std::string_view bytes) {
    std::vector<std::int64_t> dims;
    std::uint64_t data_type = 0;
    std::string name;
    std::uint64_t raw_bytes = 0;
    bool has_raw = false;
    std::uint64_t typed = 0;  // values in the typed fields
    bool external = false;
    Reader r(bytes);
    while (!r.done()) {
        const auto f = r.next();
        if (!f) {
            return std::string("a tensor is cut short");
        }
        const bool packed = f->wire == Wire::bytes;
        switch (f->number) {
            case kTensorDims:
                // Protobuf allows repeated numbers packed in one field or one per field; both
                // forms append to the same shape.
                if (packed) {
                    Reader d(f->payload);
                    while (!d.done()) {
                        const auto v = d.varint();
                        if (!v) {
                            return std::string("a tensor's shape is cut short");
                        }
                        dims.push_back(static_cast<std::int64_t>(*v));
                    }
                } else {
                    dims.push_back(static_cast<std::int64_t>(f->value));
                }
                break;
            case kTensorDataType:
                data_type = f->value;
                break;
            case kTensorName:
                // The name serves only the messages here, so it is cut to 64 bytes.
                name = std::string(f->payload.substr(0, 64));
                break;
            case kTensorRawData:
                has_raw = true;
                raw_bytes = f->payload.size();
                break;
            case kTensorFloatData:
                typed += packed ? f->payload.size() / 4 : 1;
                break;
            case kTensorDoubleData:
                typed += packed ? f->payload.size() / 8 : 1;
                break;
            case kTensorInt32Data:
            case kTensorInt64Data:
            case kTensorUint64Data:
                if (packed) {
                    const auto n = packed_varints(f->payload);
                    if (!n) {
                        return std::string("a tensor's values are cut short");
                    }
                    typed += *n;
                } else {
                    ++typed;
                }
                break;
            case kTensorStringData:
                ++typed;
                break;
            case kTensorDataLocation:
                external = f->value == 1;
                break;
            default:
                break;
        }
    }
    const std::string label = name.empty() ? std::string("a tensor") : "tensor '" + name + "'";
    if (external) {
        return fmt::format("{} keeps its values in another file", label);
    }
    const auto size = element_size(data_type);
    if (!size) {
        return fmt::format("{} is of an unknown type ({})", label, data_type);
    }
    // The product starts at 1, so a tensor without dimensions needs one value, and a dimension of
    // 0 makes it need none. Shape [2, 3, 4] needs 24, which for floats is 96 bytes of raw data.
    std::uint64_t needed = 1;
    for (const std::int64_t d : dims) {
        // The limit is divided by the dimension before multiplying, so the product cannot
        // overflow. The test for 0 keeps that division defined.
        if (d < 0 || static_cast<std::uint64_t>(d) > kMaxValues ||
            (d != 0 && needed > kMaxValues / static_cast<std::uint64_t>(d))) {
            return fmt::format("{} has the shape {}", label, shape_text(dims));
        }
        needed *= static_cast<std::uint64_t>(d);
    }
    std::uint64_t held = typed;
    // Raw data, when present, replaces the count from the typed fields. The size is tested for 0
    // first, because the remainder would otherwise divide by zero.
    if (has_raw) {
        if (*size == 0 || raw_bytes % *size != 0) {
            return fmt::format("{} has {} bytes of data, not whole values", label, raw_bytes);
        }
        held = raw_bytes / *size;
    }
    if (held != needed) {
        return fmt::format("{} holds {} values where its shape {} needs {}", label, held,
                           shape_text(dims), needed);
    }
    return std::nullopt;
}

using Names = std::set<std::string, std::less<>>;

// Declared ahead because graphs, nodes and attributes call each other in a circle.
std::optional<std::string> graph_damage(std::string_view bytes, const Names& outer, int depth);

// Checks tensors and graphs held by an attribute, single or repeated; other fields are only read
// past. A nested graph gets the names known so far, as ONNX subgraphs may read values of the graph
// around them, and one more level of depth.
std::optional<std::string> attribute_damage(std::string_view bytes, const Names& known, int depth) {
    Reader r(bytes);
    while (!r.done()) {
        const auto f = r.next();
        if (!f) {
            return std::string("a node's attribute is cut short");
        }
        if (f->wire != Wire::bytes) {
            continue;
        }
        if (f->number == kAttributeTensor || f->number == kAttributeTensors) {
            if (auto damage = tensor_damage(f->payload)) {
                return damage;
            }
        } else if (f->number == kAttributeGraph || f->number == kAttributeGraphs) {
            if (auto damage = graph_damage(f->payload, known, depth + 1)) {
                return damage;
            }
        }
    }
    return std::nullopt;
}

// The value of a length-delimited field of a message (the last one), none when absent.
std::optional<std::string_view> text_field(std::string_view message, std::uint32_t number) {
    std::optional<std::string_view> out;
    Reader r(message);
    while (!r.done()) {
        const auto f = r.next();
        if (!f) {
            return std::nullopt;
        }
        if (f->number == number && f->wire == Wire::bytes) {
            // Later fields overwrite earlier ones, as protobuf prescribes for a field that is not
            // repeated.
            out = f->payload;
        }
    }
    return out;
}

std::string shown(std::string_view name) {
    return std::string(name.substr(0, 64));
}

// A node in the graph's order: every input it reads must be a graph input, an initialiser
// or an output of a node before it (OpenCV's importer dereferences the blob it looks up).
std::optional<std::string> node_damage(std::string_view bytes, Names& known, int depth) {
    std::vector<std::string_view> outputs;
    std::string_view op = "?";
    // A first pass finds the operator's name, which may stand after the inputs but is needed in
    // the message about them. It also proves that the node can be read to its end.
    Reader r(bytes);
    while (!r.done()) {
        const auto f = r.next();
        if (!f) {
            return std::string("a node is cut short");
        }
        if (f->wire != Wire::bytes) {
            continue;
        }
        if (f->number == kNodeOpType) {
            op = f->payload;
        }
    }
    Reader fields(bytes);
    while (!fields.done()) {
        // The first pass has read these same bytes to the end, so next() cannot come back empty
        // here.
        const Field f = *fields.next();
        if (f.wire != Wire::bytes) {
            continue;
        }
        // An empty input name is how ONNX marks an omitted optional input, so it needs no source.
        if (f.number == kNodeInput && !f.payload.empty() && known.find(f.payload) == known.end()) {
            return fmt::format("node {} reads '{}', which nothing before it gives", shown(op),
                               shown(f.payload));
        }
        if (f.number == kNodeOutput) {
            outputs.push_back(f.payload);
        }
        if (f.number == kNodeAttribute) {
            if (auto damage = attribute_damage(f.payload, known, depth)) {
                return damage;
            }
        }
    }
    // Outputs become known only after the whole node is checked. Otherwise a node, or a graph in
    // its attributes, could pass by reading the node's own output when that field stands first.
    for (const std::string_view name : outputs) {
        known.emplace(name);
    }
    return std::nullopt;
}

// Works on a copy of the outer names, so what a nested graph defines is not visible to the nodes
// after it in the outer graph.
std::optional<std::string> graph_damage(std::string_view bytes, const Names& outer, int depth) {
    // The main graph has depth 0, so level 32 is still walked and level 33 refused. This bounds
    // the recursion and with it the stack used.
    if (depth > kMaxDepth) {
        return std::string("graphs are nested too deep");
    }
    // The graph's inputs and initialisers first: the file may list them after the nodes.
    Names known = outer;
    Reader r(bytes);
    while (!r.done()) {
        const auto f = r.next();
        if (!f) {
            return std::string("the graph is cut short");
        }
        if (f->wire != Wire::bytes) {
            continue;
        }
        if (f->number == kGraphInitializer) {
            if (auto damage = tensor_damage(f->payload)) {
                return damage;
            }
            // The tensor was read to its end just above, so none here means that it has no name,
            // and then nothing is added.
            if (const auto name = text_field(f->payload, kTensorName)) {
                known.emplace(*name);
            }
        } else if (f->number == kGraphInput) {
            const auto name = text_field(f->payload, kValueInfoName);
            if (!name) {
                return std::string("a graph input is cut short");
            }
            known.emplace(*name);
        }
    }
    // The second pass relies on the first having read every field. Nodes are taken in file order
    // with one shared set: if A gives x and B reads it, A before B passes and B before A is
    // reported.
    Reader nodes(bytes);
    while (!nodes.done()) {
        const Field f = *nodes.next();
        if (f.number == kGraphNode && f.wire == Wire::bytes) {
            if (auto damage = node_damage(f.payload, known, depth)) {
                return damage;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// Top-level fields other than the graph are checked only for being readable. The walk starts with
// no known names and at depth 0.
std::optional<std::string> onnx_model_damage(std::string_view bytes) {
    Reader r(bytes);
    while (!r.done()) {
        const auto f = r.next();
        if (!f) {
            return std::string("the file is cut short or is not an ONNX model");
        }
        if (f->number == kModelGraph && f->wire == Wire::bytes) {
            if (auto damage = graph_damage(f->payload, Names{}, 0)) {
                return damage;
            }
        }
    }
    return std::nullopt;
}

}  // namespace korvane
