/*
 * Collects eight command families in one registry and returns it by value. Only the web and system
 * families are configured from the given places; the others are made without arguments.
 */
#include "commands/families/default_registry.h"

#include "commands/families/external_services_family.h"
#include "commands/families/file_search_family.h"
#include "commands/families/guardrail_family.h"
#include "commands/families/knowledge_family.h"
#include "commands/families/mail_family.h"
#include "commands/families/system_family.h"
#include "commands/families/tools_family.h"
#include "commands/families/web_family.h"

namespace tovak::commands {

CommandRegistry make_default_registry(const ports::UserPlaces& places) {
    CommandRegistry registry;
    registry.add(make_external_services_family());
    // Just the headless choice comes from the places; the other settings keep their defaults. The
    // object is moved into the family afterwards.
    WebSettings web;
    web.headless = places.browser_headless;
    registry.add(make_web_family(std::move(web)));
    registry.add(make_system_family(places));
    registry.add(make_tools_family());
    registry.add(make_file_search_family());
    registry.add(make_mail_family());
    registry.add(make_knowledge_family());
    registry.add(make_guardrail_family());
    return registry;
}

}  // namespace tovak::commands
