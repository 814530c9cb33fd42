/*
 * Walks a document's nodes and a described value side by side. DecodeValue picks a step by the
 * kind of the value, and the record, optional, list and map steps call it again for their
 * children, while scalars and the look inside nodes go to the virtual methods of the format's
 * reader. The steps share one key path, extended before a child and cut back after it.
 */
#include "platform/reflect/decode.h"

#include "platform/reflect/internal.h"

namespace reflect {

std::string KeyPath::Where() const {
  return text_.empty() ? std::string("Go value") : "field " + base::Quote(text_);
}

base::Status Decoder::DecodeValue(Node n, Value v) {
  if (ShapeOf(n) == Shape::kNull) {
    switch (v.GetKind()) {
      case Kind::kOptional:
        v.Reset();
        break;
      case Kind::kList:
      case Kind::kMap:
        v.SetNil(true);
        break;
      default:
        break;
    }
    return base::Ok();
  }
  switch (v.GetKind()) {
    case Kind::kRecord:
      return DecodeRecord(n, v);
    case Kind::kOptional:
      return DecodeOptional(n, v);
    case Kind::kList:
      return DecodeList(n, v);
    case Kind::kMap:
      return DecodeMap(n, v);
    case Kind::kOpaque:
      return base::Ok();
    default:
      return DecodeScalar(n, v);
  }
}

base::Status Decoder::DecodeOptional(Node n, Value v) {
  if (!v.Has()) {
    v.Emplace();
  }
  return DecodeValue(n, v.Elem());
}

base::Status Decoder::DecodeRecord(Node n, Value v) {
  if (ShapeOf(n) != Shape::kTable) {
    return Mismatch(n, v.Type());
  }
  const auto& fields = PromotedFields(v.Type(), naming_);
  return ForEachEntry(n, [&](std::string_view key, Node child) -> base::Status {
    const PromotedField* pf = FindPromoted(fields, key, true);
    if (pf == nullptr) {
      return base::Ok();
    }
    size_t mark = path_.Push(key);
    auto status = DecodeValue(child, pf->Get(v));
    // Popped before the status is returned, so the path is right again after a failed child too.
    path_.Pop(mark);
    return status;
  });
}

base::Status Decoder::DecodeList(Node n, Value v) {
  if (IsByteList(v.Type()) && ShapeOf(n) == Shape::kScalar) {
    return DecodeBytes(n, v);
  }
  std::vector<Node> elements;
  if (auto status = Elements(n, v, elements); !status) {
    return status;
  }
  // Going to nil and back drops the old elements and leaves a list that is empty, not nil, when
  // the node has no elements. This comes after Elements, so a node that cannot be a list leaves
  // the old contents in place.
  v.SetNil(true);
  v.SetNil(false);
  for (size_t i = 0; i < elements.size(); i++) {
    size_t mark = path_.PushIndex(i);
    auto status = DecodeValue(elements[i], v.Append());
    path_.Pop(mark);
    if (!status) {
      return status;
    }
  }
  return base::Ok();
}

base::Status Decoder::DecodeMap(Node n, Value v) {
  if (ShapeOf(n) != Shape::kTable) {
    return Mismatch(n, v.Type());
  }
  if (v.IsNil()) {
    v.SetNil(false);
  }
  return ForEachEntry(n, [&](std::string_view key, Node child) -> base::Status {
    size_t mark = path_.Push(key);
    auto status = DecodeValue(child, v.MapInsert(key));
    path_.Pop(mark);
    return status;
  });
}

}  // namespace reflect
