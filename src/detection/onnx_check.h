#pragma once

// A check of an ONNX model file before OpenCV's importer reads it: the importer trusts that
// every tensor holds the values its shape says and that every name a node reads is given by
// something before it, and reads past the end of the data (or through no data at all) when a
// damaged file says otherwise.

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Walks the model's graph (its initialisers, its nodes in order and the tensors their
// attributes carry, subgraphs included) and returns why the file is damaged: a protobuf
// message cut short, a tensor of an unknown type, data stored outside the file, a tensor whose
// values do not fill its shape, or a node reading a name nothing before it gives. None when
// the graph is whole.
[[nodiscard]] std::optional<std::string> onnx_model_damage(std::string_view bytes);

}  // namespace korvane
