// Byte strings and secret-holding containers shared by every unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellamesh::common {

// Overwrites `size` bytes at `data` with zeros, in a way the compiler does
// not leave out because the memory is not read again.
void cleanse(void* data, std::size_t size) noexcept;

// A byte string: database BLOBs, DER keys, AES keys, ciphertexts.
using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string to_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Allocator that wipes memory before handing it back, so private key
// material does not linger in freed heap blocks.
template <class T>
struct cleansing_allocator {
  using value_type = T;
  cleansing_allocator() noexcept = default;
  template <class U>
  cleansing_allocator(const cleansing_allocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const cleansing_allocator<U>&) const noexcept {
    return true;
  }
};

// Wipes a plain string that held a secret on its way to or from a library
// that takes only plain strings (the database's bound values and rows).
inline void cleanse(std::string& text) { cleanse(text.data(), text.size()); }

// Text and bytes that hold secrets (private key hex and DER, AES keys).
using SecretString = std::basic_string<char, std::char_traits<char>, cleansing_allocator<char>>;
using SecretBytes = std::vector<std::uint8_t, cleansing_allocator<std::uint8_t>>;

// The names of earlier releases, kept for programs written against them.
template <class T>
using CleansingAllocator [[deprecated("renamed cleansing_allocator")]] = cleansing_allocator<T>;

}  // namespace vellamesh::common
