// The node's data-access operations, grouped by what they manage.
#pragma once

#include "store/database_query/data.h"
#include "store/database_query/fingers.h"
#include "store/database_query/keys.h"
#include "store/database_query/nodes.h"
#include "store/database_query/reports.h"
