#include "support/clone_copy.h"

#include "support/files.h"

namespace vellamesh::test_support {

namespace fs = std::filesystem;

fs::path source_dir() { return fs::path(__FILE__).parent_path().parent_path().parent_path(); }

void make_clone_copy(const fs::path& clone) {
  fs::create_directories(clone / "scripts");
  fs::copy_file(source_dir() / "scripts" / "run-node", clone / "scripts" / "run-node");
  write_file(clone / "scripts" / "build",
             "#!/bin/sh\nset -eu\nmkdir -p \"$1\"\n"
             "cp '" VELLAMESH_EXECUTABLE
             "' \"$1/vellamesh\"\n"
             "cp '" VELLAMESH_KEY_EXECUTABLE "' \"$1/vellamesh-key\"\n");
  fs::permissions(clone / "scripts" / "build", fs::perms::owner_all);
}

}  // namespace vellamesh::test_support
