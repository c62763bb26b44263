#include "types/json.h"

#include <vector>

#include <fmt/format.h>

namespace types {
namespace {

// Builds the document like nlohmann's own DOM parser, but stops at a key that
// the object being built already holds.
class StrictBuilder {
public:
  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(Json::number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value) != nullptr; }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    return put(value) != nullptr;
  }
  // The lexer reuses its buffer, so copying keeps that buffer's capacity.
  bool string(Json::string_t& value) { return put(value) != nullptr; }
  bool binary(Json::binary_t& value) { return put(std::move(value)) != nullptr; }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(Json::string_t& key) {
    auto& object = stack_.back()->get_ref<Json::object_t&>();
    auto [member, inserted] = object.emplace(key, nullptr);
    if (!inserted) {
      error_ = fmt::format("duplicate field `{}`", key);
      return false;
    }
    slot_ = &member->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    // Drop the "[json.exception.parse_error.101] " prefix: the rest is the message.
    std::string_view text = error.what();
    if (auto end = text.find("] "); text.starts_with('[') && end != std::string_view::npos)
      text.remove_prefix(end + 2);
    error_ = text;
    return false;
  }

  std::string take_error() { return std::move(error_); }

private:
  template <class V> Json* put(V&& value) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(value));
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& array = top.get_ref<Json::array_t&>();
      array.emplace_back(std::forward<V>(value));
      return &array.back();
    }
    // Set by key(): an object's values always follow their key.
    *slot_ = Json(std::forward<V>(value));
    return slot_;
  }
  bool open(Json::value_t type) {
    // Containers below the top are not touched while a nested one is open, so
    // the pointers on the stack stay valid.
    stack_.push_back(put(type));
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  std::string error_;
};

} // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) {
  Json root;
  StrictBuilder builder(root);
  const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                  nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!ok) return std::unexpected(builder.take_error());
  return root;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace types
