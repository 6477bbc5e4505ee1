// Stands in for the schema registration in the comparison builds: the same program, with the
// schema step reduced to nothing, shows what the step costs at start-up.
#include "internal/api/schema.h"

namespace qd::api {

void RegisterSchema() {}

}  // namespace qd::api
