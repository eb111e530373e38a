// Console reports for the node's operator: owned data with their finger
// counts, the stored data of other publishers, and the fingers of one owned
// item with their connection record. They change nothing.
//
// A null column prints as "None", so rows that another program of the node
// wrote incompletely still print.
#pragma once

#include <string_view>

namespace vellamesh::database_query {

// "Owned data:" and the count, a header, then per item
// "[name] originalfilename fingers/wanted".
void flush_owned_data();

// The number of stored items and the total size of their files.
void flush_shared_data();

// The fingers of the owned item `name`, one line each with its success
// rate truncated toward zero ("---" before the first attempt), or
// "Unknown data:" and the name when there is no such item. Rows are
// printed as they are read, so an item with many fingers needs little
// memory.
void flush_fingers(std::string_view name);

}  // namespace vellamesh::database_query
