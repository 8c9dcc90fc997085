// libFuzzer target for backup import. The input is the backup's payload, a database image; the
// header with its checksum is put in front of it, since a file with a wrong checksum stops at the
// first check. Importing into a database with the live schema either takes the backup or keeps
// the data as it was and says why.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agents/user_data.h"
#include "management/backup.h"
#include "protocol/protocol.h"

using namespace tovak;

namespace {

std::string backup_file(std::string_view payload) {
    std::string file(management::kBackupMagic);
    const auto put_le = [&](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            file.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    put_le(management::kBackupFormatVersion, 4);
    put_le(0, 4);
    put_le(payload.size(), 8);
    file += protocol::sha256_hex(payload);
    file += payload;
    return file;
}

storage::Database& live_database() {
    static const std::unique_ptr<storage::Database> db = [] {
        auto opened = storage::Database::open_in_memory();
        if (!opened || !agents::ensure_user_data_schema(**opened)) std::abort();
        return std::move(*opened);
    }();
    return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file =
        backup_file(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto valid = management::validate_backup(file);
    const auto imported = management::import_backup(live_database(), file);
    if (valid.has_value() != imported.has_value()) std::abort();
    if (!imported && imported.error().empty()) std::abort();
    return 0;
}
