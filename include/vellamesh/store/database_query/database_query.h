// The node's data-access operations, grouped by what they manage.
#pragma once

#include "vellamesh/store/database_query/data.h"
#include "vellamesh/store/database_query/fingers.h"
#include "vellamesh/store/database_query/keys.h"
#include "vellamesh/store/database_query/nodes.h"
#include "vellamesh/store/database_query/reports.h"
