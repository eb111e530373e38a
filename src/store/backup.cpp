// A placeholder until the engine's online backup lands here.
#include "store/backup.h"

#include "vellamesh/common/error.h"

namespace vellamesh::backup {

void write_backup(const std::filesystem::path&, const std::filesystem::path&) {
  throw common::Error("not yet", common::ErrorCode::other);
}

}  // namespace vellamesh::backup
