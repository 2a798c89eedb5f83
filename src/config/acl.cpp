#include "config/acl.h"

namespace morva::acl {

Result<framework::AccessTable> access_table() {
  // The application declares its own manifest, so its own commands go through the table too.
  return framework::AccessTable::build(allowed(), denied(), true);
}

}  // namespace morva::acl
