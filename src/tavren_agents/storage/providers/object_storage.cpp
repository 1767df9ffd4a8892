/*
 * Stores each value as one object through a client supplied by the caller. A key gets the prefix,
 * the value is turned into JSON text or the binary form, and the bytes go to the client; reading
 * runs the same path backwards. The choice of form is fixed per provider. Client failures become
 * StorageError where the caller needs the result, but only a logged warning in exists and delete_.
 */
#include "tavren_agents/storage/providers/object_storage.hpp"

#include <cmath>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/unicode.hpp"
#include "tavren_agents/storage/providers/binary_codec.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::storage::providers {

namespace {

host::Logger& object_storage_logger() {
  static host::Logger& instance =
      utils::LoggerManager::instance().get_logger("tavren_agents.storage.providers.object_storage");
  return instance;
}

// An empty prefix stays empty, so that object keys do not begin with a slash. Otherwise "data//"
// and "data" both become "data/", and "/" stays "/".
std::string normalise_prefix(std::string prefix) {
  if (prefix.empty()) return prefix;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + "/";
}

// Renders bytes as a quoted literal of printable ASCII only, so the result is always valid UTF-8.
// The two bytes FF 0A give b'\xff\n': the first as two hex digits, high half first, the second by
// its short escape.
std::string bytes_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b'";
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out + "'";
}

boost::json::string json_string(std::string_view s) {
  return host::is_valid_utf8(s) ? boost::json::string(s) : boost::json::string(bytes_text(s));
}

// What JSON can hold of `value`; refused when it is nested deeper than the JSON form is read back.
host::Json json_holdable(const host::Json& value, std::size_t depth = 0) {
  const bool container = value.is_array() || value.is_object();
  // Only containers count towards the limit, empty ones included; a number or string inside the
  // deepest allowed container still passes. The check comes before the recursion, which bounds the
  // stack used here.
  if (container && depth >= host::JSON_MAX_DEPTH)
    throw host::ValueError("Value nested deeper than " + std::to_string(host::JSON_MAX_DEPTH) + " levels");
  switch (value.kind()) {
    case boost::json::kind::double_:
      // Standard JSON has no NaN or infinity, and a strict reader refuses a file that holds one:
      // such a number is written as its text ("nan", "inf", "-inf").
      if (!std::isfinite(value.get_double())) return boost::json::string(host::py_float_repr(value.get_double()));
      return value;
    case boost::json::kind::string: return json_string(value.get_string());
    case boost::json::kind::array: {
      host::JsonArray out;
      out.reserve(value.get_array().size());
      for (const auto& item : value.get_array()) out.push_back(json_holdable(item, depth + 1));
      return out;
    }
    case boost::json::kind::object: {
      host::JsonObject out;
      out.reserve(value.get_object().size());
      for (const auto& member : value.get_object())
        out[json_string(member.key())] = json_holdable(member.value(), depth + 1);
      return out;
    }
    default: return value;
  }
}

}  // namespace

// Works on a converted copy, so the caller's value is untouched. The conversion is one-way: an
// infinity written here is read back as the string "inf", whereas the binary form restores the
// number.
std::string to_json_form(const host::Json& value) { return host::to_json_text(json_holdable(value)); }

ObjectStorageProvider::ObjectStorageProvider(std::shared_ptr<BaseObjectStorageClient> client, std::string prefix,
                                             bool use_json)
    : client_(std::move(client)), prefix_(normalise_prefix(std::move(prefix))), use_json_(use_json) {
  // Tests the member, because the parameter has already been moved from by the time the body runs.
  if (!client_) throw host::ValueError("ObjectStorageProvider needs a client");
}

std::string ObjectStorageProvider::_serialize_data(const host::Json& data) const {
  try {
    return use_json_ ? to_json_form(data) : to_binary_form(data);
  } catch (const std::exception& e) {
    throw StorageError(std::string("Failed to serialize data: ") + e.what(), std::current_exception());
  }
}

host::Json ObjectStorageProvider::_deserialize_data(std::string_view data_bytes) const {
  try {
    // The form is taken from this provider's setting, not from the "format" metadata of the
    // object. A provider must therefore read with the same use_json it wrote with: JSON text lacks
    // the marker that from_binary_form demands.
    return use_json_ ? host::parse_json(data_bytes) : from_binary_form(data_bytes);
  } catch (const std::exception& e) {
    throw StorageError(std::string("Failed to deserialize data: ") + e.what(), std::current_exception());
  }
}

// The client is one a user hands the provider and may throw anything, not only a std::exception:
// each of its failures is reported as an ordinary one is.
void ObjectStorageProvider::store(const std::string& key, SharedJson data) {
  const std::string object_key = _get_object_key(key);
  try {
    // Serialising happens before the upload, so a value that cannot be written leaves the store
    // untouched. Its StorageError is caught below and wrapped a second time.
    std::string bytes = _serialize_data(value_to_store(data));
    // The metadata records the caller's key without the prefix, unlike the object key.
    ObjectMetadata metadata{{"storage_key", key}, {"format", use_json_ ? "json" : "pickle"}};
    client_->upload(object_key, std::move(bytes), std::nullopt,
                    use_json_ ? "application/json" : "application/octet-stream", std::move(metadata));
    object_storage_logger().debug("Stored data to object storage: " + object_key);
  } catch (...) {
    throw StorageError("Failed to store data in object storage: " + host::current_error_message(), std::current_exception());
  }
}

StoredValue ObjectStorageProvider::retrieve(const std::string& key) {
  const std::string object_key = _get_object_key(key);
  try {
    return _deserialize_data(client_->get(object_key));
  } catch (const host::KeyError& e) {
    // A missing key stays a KeyError, as in the in-memory provider, so callers can tell it from a
    // failing store. This handler has to stand before the catch-all, which would otherwise turn it
    // into a StorageError.
    throw host::KeyError("Key '" + key + "' not found in object storage: " + e.message(), std::current_exception());
  } catch (...) {
    throw StorageError("Failed to retrieve data from object storage: " + host::current_error_message(),
                       std::current_exception());
  }
}

bool ObjectStorageProvider::exists(const std::string& key) {
  const std::string object_key = _get_object_key(key);
  try {
    return client_->object_exists(object_key);
  } catch (...) {
    object_storage_logger().warning("Failed to check object existence: " + host::current_error_message());
    // A false result therefore does not prove that the object is absent; a caller that must know
    // has to use retrieve, which reports the two cases differently.
    return false;
  }
}

void ObjectStorageProvider::delete_(const std::string& key) {
  const std::string object_key = _get_object_key(key);
  try {
    client_->delete_(object_key);
    object_storage_logger().debug("Deleted object: " + object_key);
  } catch (...) {
    // The failure ends here, so the caller gets no sign that the object may still exist.
    object_storage_logger().warning("Failed to delete object " + object_key + ": " + host::current_error_message());
  }
}

std::vector<std::string> ObjectStorageProvider::list_keys(const std::string&) {
  throw host::NotImplementedError("list_keys not yet implemented for object storage");
}

void ObjectStorageProvider::clear() {
  // The warning is logged before the throw, so the attempt leaves a trace even if the caller
  // swallows the exception.
  object_storage_logger().warning("clear() not implemented for object storage - too dangerous");
  throw host::NotImplementedError("Batch clear not implemented for safety reasons");
}

std::optional<std::string> ObjectStorageProvider::get_presigned_url(const std::string& key, int expires_hours) {
  const std::string object_key = _get_object_key(key);
  try {
    // The key is not looked up here first; whether a missing object is an error is left to the
    // client.
    return client_->generate_presigned_url(object_key, expires_hours);
  } catch (...) {
    throw StorageError("Failed to generate presigned URL: " + host::current_error_message(), std::current_exception());
  }
}

}  // namespace tavren_agents::storage::providers
