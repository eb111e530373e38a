// How a failing comparison prints the store's records, field by field,
// so that look-ups compare legibly.
#pragma once

#include <ostream>

#include <gtest/gtest.h>

#include "vellamesh/common/value.h"
#include "vellamesh/store/database_query/data.h"
#include "vellamesh/store/database_query/fingers.h"
#include "vellamesh/store/database_query/nodes.h"

// A bare database value is a std::variant of standard types, which no
// PrintTo of ours can reach by argument-dependent look-up: the framework
// prints it as a variant.

namespace vellamesh::database_query {
void PrintTo(const node_info& node, std::ostream* out);
void PrintTo(const node_row& node, std::ostream* out);
void PrintTo(const address_record& record, std::ostream* out);
void PrintTo(const finger_data& finger, std::ostream* out);
void PrintTo(const stale_finger& finger, std::ostream* out);
void PrintTo(const link_data& link, std::ostream* out);
}  // namespace vellamesh::database_query
