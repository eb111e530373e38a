// Warnings about node files that hold the private key and that others can
// read or change: the database, secret_key and the secret keys set aside
// beside it. The tool never changes a mode the operator set; it says how
// to fix it. The checks are the library's (store/node_files.h).
#pragma once

#include "store/node_files.h"

namespace vellamesh::file_modes {

using node_files::exposure_warning;
using node_files::holds_secret_key;
using node_files::node_warnings;

}  // namespace vellamesh::file_modes
