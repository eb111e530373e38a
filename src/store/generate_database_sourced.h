// The database's creation on a source: the form that the free call and the
// programs that work on a node folder by name share.
#pragma once

#include "store/source.h"

namespace vellamesh::generate_database {

// create_software_database at the database of `node`: the same lines, the
// same fatal condition (status -1) when the file exists already.
void create_software_database(const database_connection::source& node);

}  // namespace vellamesh::generate_database
