/*
 * Gives the pure virtual operations of the storage interface bodies that raise
 * host::NotImplementedError. A virtual call on a concrete client reaches its override, so one of
 * these bodies runs only when a derived class names it with its qualifier, as in
 * BaseObjectStorageClient::get(key).
 */
#include "tavren_agents/storage/base.hpp"

#include "host/errors.hpp"

namespace tavren_agents::storage {

bool BaseObjectStorageClient::object_exists(const std::string&) { throw host::NotImplementedError(""); }

std::string BaseObjectStorageClient::upload(const std::string&, FileStream, std::optional<std::string>,
                                            std::optional<std::string>, std::optional<ObjectMetadata>) {
  throw host::NotImplementedError("");
}

std::string BaseObjectStorageClient::get(const std::string&) { throw host::NotImplementedError(""); }

void BaseObjectStorageClient::delete_(const std::string&) { throw host::NotImplementedError(""); }

std::string BaseObjectStorageClient::generate_presigned_url(const std::string&, int,
                                                            std::optional<std::map<std::string, std::string>>) {
  throw host::NotImplementedError("");
}

}  // namespace tavren_agents::storage
