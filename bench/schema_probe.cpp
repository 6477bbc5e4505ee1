// A process that does nothing but what the program does first: register the schema. Built with
// and without the registration, it isolates the schema's start-up cost from the rest of the
// program's.
#include "internal/api/schema.h"

int main() {
  qd::api::RegisterSchema();
  return 0;
}
