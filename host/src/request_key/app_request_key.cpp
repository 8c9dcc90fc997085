/*
 * Gives the process one shared request key, built on first use.
 */
#include "platform/platform.h"
#include "request_key/request_key.h"

namespace tovak::request_key {

RequestKey& app_request_key() {
    static RequestKey key(platform::host_data_dir() / "mk");
    return key;
}

}  // namespace tovak::request_key
