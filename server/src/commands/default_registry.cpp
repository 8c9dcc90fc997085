/*
 * Builds a registry that holds two families, external services first and file search second, and
 * returns it by value.
 */
#include "commands/default_registry.h"

#include "commands/external_services_family.h"
#include "commands/file_search_family.h"

namespace tovak::commands {

CommandRegistry make_default_registry() {
    CommandRegistry registry;
    registry.add(make_external_services_family());
    registry.add(make_file_search_family());
    return registry;
}

}  // namespace tovak::commands
