// Owning pointers for OpenSSL's objects, each freed by its own function.
#pragma once

#include <memory>

namespace vellamesh::openssl_handle {

// Frees an OpenSSL object with `Free` (EVP_PKEY_free, BN_clear_free, ...).
template <auto Free>
struct deleter {
  template <class T>
  void operator()(T* handle) const noexcept {
    Free(handle);
  }
};

// An OpenSSL object of type T, freed by `Free` when it goes out of scope.
template <class T, auto Free>
using ptr = std::unique_ptr<T, deleter<Free>>;

// The names of earlier releases, kept for programs written against them.
template <auto Free>
using Deleter [[deprecated("renamed deleter")]] = deleter<Free>;
template <class T, auto Free>
using Ptr [[deprecated("renamed ptr")]] = ptr<T, Free>;

}  // namespace vellamesh::openssl_handle
