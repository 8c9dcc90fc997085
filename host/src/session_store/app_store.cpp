/*
 * Gives the process one session store over the host's data folder.
 */
#include "platform/platform.h"
#include "session_store/session_store.h"

namespace tovak::session_store {

SessionStore& app_session_store() {
    static SessionStore store(platform::host_data_dir());
    return store;
}

}  // namespace tovak::session_store
