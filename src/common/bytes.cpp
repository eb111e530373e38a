#include "vellamesh/common/bytes.h"

#include <openssl/crypto.h>

namespace vellamesh::common {

void cleanse(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

}  // namespace vellamesh::common
