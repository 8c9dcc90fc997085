/*
 * Keeps the providers in one table, with the name of the current one and each remembered model
 * list in the settings. apply() is the way in for settings forms: it either switches to a named
 * provider, creating it if needed, or edits the current one, and describe() builds the reply.
 * target_for() resolves the current provider to an address, key and model for a request, following
 * "{{name}}" references to other providers. init() has to run first, since it creates the tables
 * and the local provider that current_name() falls back to.
 */
#include "providers/provider_store.h"

#include <algorithm>

#include "util/checked_input.h"
#include "util/log.h"

namespace tovak::providers {
namespace {

constexpr std::string_view kCurrentSetting = "current_provider";
constexpr std::string_view kModelsSettingPrefix = "provider_models:";
constexpr std::size_t kMaxFieldBytes = 512;
constexpr int kMaxBorrowDepth = 4;

// from_row() reads these columns by position, so a change in order or number here has to be made
// there too.
const char* const kColumns =
    "name, baseurl, apikey, textmodel, imginfomodel, textthink, imginfothink, voicemodel, "
    "voicetype, imagemodel, totaltoken";

Provider from_row(const storage::Row& row) {
    Provider p;
    p.name = row.text(0);
    p.baseurl = row.text(1);
    p.apikey = row.text(2);
    p.textmodel = row.text(3);
    p.imginfomodel = row.text(4);
    p.textthink = row.text(5);
    p.imginfothink = row.text(6);
    p.voicemodel = row.text(7);
    p.voicetype = row.text(8);
    p.imagemodel = row.text(9);
    p.totaltoken = row.integer(10);
    return p;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Reduces whatever the form sent to "1" or "0". Among strings only "1" switches thinking on, so
// "true" gives "0", while the number 2 and the boolean true give "1"; null, arrays and objects
// give "0".
std::string think_flag(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>() == "1" ? "1" : "0";
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_number()) return value.get<double>() != 0 ? "1" : "0";
    return "0";
}

// nullopt means the form leaves the field alone, because it is absent or not a string. A blank
// string is a value: it comes back as "" and can clear what is stored.
std::optional<std::string> text_field(const nlohmann::json& form, const char* key) {
    auto it = form.find(key);
    if (it == form.end() || !it->is_string()) return std::nullopt;
    return trim(it->get<std::string>());
}

// The false flag tells save_provider_form() that there is nothing to try.
ApplyResult refusal(std::string_view err) {
    return {nlohmann::json{{"apis", nlohmann::json::array()}, {"err", err}}, false};
}

bool valid_base_url(std::string_view url) {
    const bool scheme = url.starts_with("http://") || url.starts_with("https://");
    const bool no_blank = url.find_first_of(" \t\r\n") == std::string_view::npos;
    const std::size_t host_start = url.find("://") + 3;
    return scheme && no_blank && url.size() > host_start && url[host_start] != '/';
}

}  // namespace

const std::vector<std::string>& voice_catalog() {
    static const std::vector<std::string> voices = {"Cherry", "Serena", "Ethan", "Chelsie",
                                                    "Dylan",  "Jada",   "Sunny"};
    return voices;
}

// Shows the last four characters only from 12 characters up, so at least eight stay hidden.
// apply() compares posted keys with this text, so both must use the same masking.
std::string mask_api_key(std::string_view key) {
    if (key.empty()) return {};
    if (key.size() < 12) return "********";
    return "********" + std::string(key.substr(key.size() - 4));
}

// Reads a model field of the form "{{name}}", which means "use that provider's model". "{{ Lab }}"
// has 9 characters, so the inner 5 are " Lab ", trimmed to "Lab". Other text is an ordinary model
// name and gives nullopt, as do braces around blanks.
std::optional<std::string> borrowed_provider(std::string_view model) {
    if (model.size() < 5 || !model.starts_with("{{") || !model.ends_with("}}")) return std::nullopt;
    std::string name = trim(model.substr(2, model.size() - 4));
    if (name.empty()) return std::nullopt;
    return name;
}

ProviderStore::ProviderStore(storage::Database& db, storage::Settings& settings)
    : db_(db), settings_(settings) {}

storage::Result<void> ProviderStore::init() {
    auto schema =
        db_.migrate("providers",
                    {"CREATE TABLE providers ("
                     " position INTEGER PRIMARY KEY AUTOINCREMENT,"
                     " name TEXT NOT NULL UNIQUE, baseurl TEXT NOT NULL DEFAULT '',"
                     " apikey TEXT NOT NULL DEFAULT '', textmodel TEXT NOT NULL DEFAULT '',"
                     " imginfomodel TEXT NOT NULL DEFAULT '', textthink TEXT NOT NULL DEFAULT '1',"
                     " imginfothink TEXT NOT NULL DEFAULT '1', voicemodel TEXT NOT NULL DEFAULT '',"
                     " voicetype TEXT NOT NULL DEFAULT '', imagemodel TEXT NOT NULL DEFAULT '',"
                     " totaltoken INTEGER NOT NULL DEFAULT 0)"});
    if (!schema) return schema;
    auto pictures =
        db_.migrate("picture_models", {"CREATE TABLE picture_models (provider TEXT NOT NULL,"
                                       " model TEXT NOT NULL, accepts INTEGER NOT NULL,"
                                       " PRIMARY KEY(provider, model))"});
    if (!pictures) return pictures;
    // IGNORE relies on the UNIQUE name: on later starts the row exists and keeps the address the
    // user may have changed.
    auto local = db_.run("INSERT OR IGNORE INTO providers(name, baseurl) VALUES(?1, ?2)",
                         {std::string(kLocalProviderName), std::string(kLocalProviderBaseUrl)});
    if (!local) return tl::unexpected(local.error());
    return {};
}

// A setting that names no existing provider is treated like an unset one. Takes no lock; the
// methods here that call it already hold mutex_.
std::string ProviderStore::current_name() {
    auto name = settings_.get(kCurrentSetting);
    if (name && find(*name)) return *name;
    return std::string(kLocalProviderName);
}

// A failed query and a missing row both give nullopt, so callers cannot tell a database error from
// an unknown name.
std::optional<Provider> ProviderStore::find(std::string_view name) {
    auto row = db_.query_one(std::string("SELECT ") + kColumns + " FROM providers WHERE name = ?1",
                             {std::string(name)});
    if (!row || !*row) return std::nullopt;
    return from_row(**row);
}

Provider ProviderStore::current() {
    std::lock_guard lock(mutex_);
    // If even the local row cannot be read, callers still get a usable address, whereas
    // target_for() reports NoProvider.
    if (auto p = find(current_name())) return *p;
    Provider fallback;
    fallback.name = kLocalProviderName;
    fallback.baseurl = kLocalProviderBaseUrl;
    return fallback;
}

// Puts the current provider first and the rest in order of creation: with A, B, C stored and C
// current, the result is C, A, B. If the query fails, the current name is still returned.
std::vector<std::string> ProviderStore::provider_names() {
    std::lock_guard lock(mutex_);
    const std::string current = current_name();
    std::vector<std::string> names{current};
    auto rows = db_.query("SELECT name FROM providers ORDER BY position");
    if (rows) {
        for (const auto& row : *rows) {
            if (row.text(0) != current) names.push_back(row.text(0));
        }
    }
    return names;
}

tl::expected<void, std::string> ProviderStore::select_provider(std::string_view name) {
    std::lock_guard lock(mutex_);
    // An unknown name must not be stored, because current_name() would silently fall back to the
    // local provider.
    if (!find(name)) return tl::unexpected("没有名为「" + std::string(name) + "」的模型服务商");
    auto saved = settings_.set(kCurrentSetting, name);
    if (!saved) return tl::unexpected(std::string("保存失败"));
    return {};
}

// Leaves out totaltoken on purpose: p may have been read before add_tokens() ran, and writing its
// count back would lose those tokens.
storage::Result<void> ProviderStore::save(const Provider& p) {
    auto done = db_.run(
        "UPDATE providers SET baseurl = ?2, apikey = ?3, textmodel = ?4, imginfomodel = ?5, "
        "textthink = ?6, imginfothink = ?7, voicemodel = ?8, voicetype = ?9, imagemodel = ?10 "
        "WHERE name = ?1",
        {p.name, p.baseurl, p.apikey, p.textmodel, p.imginfomodel, p.textthink, p.imginfothink,
         p.voicemodel, p.voicetype, p.imagemodel});
    if (!done) return tl::unexpected(done.error());
    return {};
}

void ProviderStore::add_tokens(std::string_view provider, std::int64_t tokens) {
    if (tokens <= 0) return;
    // The addition happens inside the statement, so no count read earlier can overwrite a newer
    // one.
    auto done = db_.run("UPDATE providers SET totaltoken = totaltoken + ?2 WHERE name = ?1",
                        {std::string(provider), tokens});
    if (!done) log::warn("token count not saved: " + done.error());
}

// nullopt means nothing is known yet, or the lookup failed; false means the model is recorded as
// not taking pictures.
std::optional<bool> ProviderStore::accepts_pictures(std::string_view provider,
                                                    std::string_view model) {
    auto row =
        db_.query_one("SELECT accepts FROM picture_models WHERE provider = ?1 AND model = ?2",
                      {std::string(provider), std::string(model)});
    if (!row || !*row) return std::nullopt;
    return (*row)->integer(0) != 0;
}

void ProviderStore::remember_pictures(std::string_view provider, std::string_view model,
                                      bool accepts) {
    auto done = db_.run(
        "INSERT INTO picture_models(provider, model, accepts) VALUES(?1, ?2, ?3)"
        " ON CONFLICT(provider, model) DO UPDATE SET accepts = excluded.accepts",
        {std::string(provider), std::string(model), static_cast<std::int64_t>(accepts)});
    if (!done) log::warn("picture support not saved: " + done.error());
}

// Follows borrowing until a provider names a real model, then takes everything from that provider.
// If A has textmodel "{{B}}" and B has "m1", a text request gets B's address, key, think flag and
// voice with "m1". The chain is followed per purpose, so A may borrow its text model from B and
// its picture model from C.
tl::expected<ModelTarget, util::Error> ProviderStore::target_for(ports::ModelPurpose purpose) {
    std::lock_guard lock(mutex_);
    auto provider = find(current_name());
    if (!provider) return tl::unexpected(util::Error{util::ErrorCode::NoProvider});
    auto model_of = [purpose](const Provider& p) {
        switch (purpose) {
            case ports::ModelPurpose::ImageUnderstanding:
                return p.imginfomodel;
            case ports::ModelPurpose::Speech:
                return p.voicemodel;
            case ports::ModelPurpose::ImageGeneration:
                return p.imagemodel;
            case ports::ModelPurpose::Text:
                break;
        }
        return p.textmodel;
    };
    // Speech and image generation have no think setting of their own and get the text one.
    auto think_of = [purpose](const Provider& p) {
        return (purpose == ports::ModelPurpose::ImageUnderstanding ? p.imginfothink
                                                                   : p.textthink) == "1";
    };
    // Starts with the current provider so that a reference to itself is caught as well; A to B to
    // A ends in BorrowLoop naming A.
    std::vector<std::string> seen{provider->name};
    // Each round examines one provider, so four rounds cover the current one and three lenders. If
    // the third lender borrows too, its lender is looked up but never examined, and the result is
    // BorrowTooDeep.
    for (int depth = 0; depth < kMaxBorrowDepth; ++depth) {
        const auto lender = borrowed_provider(model_of(*provider));
        if (!lender) {
            return ModelTarget{provider->name,      provider->baseurl,   provider->apikey,
                               model_of(*provider), think_of(*provider), provider->voicetype};
        }
        if (std::find(seen.begin(), seen.end(), *lender) != seen.end())
            return tl::unexpected(util::Error{util::ErrorCode::BorrowLoop, *lender});
        auto next = find(*lender);
        if (!next) return tl::unexpected(util::Error{util::ErrorCode::LenderMissing, *lender});
        seen.push_back(*lender);
        provider = std::move(next);
    }
    return tl::unexpected(util::Error{util::ErrorCode::BorrowTooDeep});
}

nlohmann::json ProviderStore::describe() {
    const std::vector<std::string> names = provider_names();
    const Provider p = current();
    std::vector<std::string> voices = voice_catalog();
    // Moves the provider's own voice to the front: "Jada" gives Jada, Cherry, Serena and so on.
    // Erasing first avoids a duplicate, and a voice outside the catalogue is simply added.
    if (!p.voicetype.empty()) {
        std::erase(voices, p.voicetype);
        voices.insert(voices.begin(), p.voicetype);
    }
    return nlohmann::json{{"apis", names},
                          {"modelinfo",
                           {{"baseurl", p.baseurl},
                            {"apikey", mask_api_key(p.apikey)},
                            {"textmodel", p.textmodel},
                            {"imginfomodel", p.imginfomodel},
                            {"textthink", p.textthink == "1" ? "1" : "0"},
                            {"imginfothink", p.imginfothink == "1" ? "1" : "0"},
                            {"voicemodel", p.voicemodel},
                            {"imagemodel", p.imagemodel},
                            {"totaltoken", std::to_string(p.totaltoken)}}},
                          {"voicetypes", voices},
                          {"models", remembered_models(p.name)}};
}

// An empty list deletes the setting, which remembered_models() then reads as no models.
void ProviderStore::remember_models(std::string_view provider,
                                    const std::vector<std::string>& models) {
    const std::string key = std::string(kModelsSettingPrefix) + std::string(provider);
    auto saved =
        models.empty() ? settings_.erase(key) : settings_.set(key, nlohmann::json(models).dump());
    if (!saved) log::warn("model list not saved: " + saved.error());
}

// A missing, unreadable or non-array setting gives an empty list, and entries that are not strings
// are dropped.
std::vector<std::string> ProviderStore::remembered_models(std::string_view provider) {
    const auto text = settings_.get(std::string(kModelsSettingPrefix) + std::string(provider));
    if (!text) return {};
    const auto json = util::parse_bounded_json(*text, 4 * util::kMaxJsonBytes)
                          .value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    std::vector<std::string> models;
    if (!json.is_array()) return models;
    for (const auto& entry : json) {
        if (entry.is_string()) models.push_back(entry.get<std::string>());
    }
    return models;
}

// A form with "name" only selects or adds a provider; its other fields are ignored. Without "name"
// it edits the current provider, and fields it does not mention keep their values.
ApplyResult ProviderStore::apply(std::string_view payload) {
    const auto parsed = util::parse_bounded_json(payload, 64 * 1024);
    if (!parsed || !parsed->is_object()) return refusal("请求内容无法识别");
    const nlohmann::json& form = *parsed;

    if (auto name_it = form.find("name"); name_it != form.end()) {
        if (!name_it->is_string()) return refusal("模型服务商名称无效");
        const std::string name = trim(name_it->get<std::string>());
        // The double braces are the borrowing marks in model fields, so a name may not contain
        // them. The limit counts bytes, not characters.
        if (name.empty() || name.size() > 64 || !util::is_printable_line(name) ||
            name.find("{{") != std::string::npos || name.find("}}") != std::string::npos) {
            return refusal("模型服务商名称无效");
        }
        {
            // Lookup and insert share one lock, so two requests adding the same name cannot both
            // find it missing.
            std::lock_guard lock(mutex_);
            if (!find(name)) {
                auto added = db_.run("INSERT INTO providers(name) VALUES(?1)", {name});
                if (!added) return refusal("保存失败");
                log::info("provider added");
            }
            if (!settings_.set(kCurrentSetting, name)) return refusal("保存失败");
        }
        return {describe(), false};
    }

    std::lock_guard lock(mutex_);
    auto provider = find(current_name());
    if (!provider) return refusal("没有可用的模型服务商");
    // Edits go into the copy p, while provider keeps the stored state for the comparisons below.
    // Nothing is written before save(), so a refusal on the way leaves the row as it was.
    Provider p = *provider;
    for (const char* key : {"baseurl", "apikey", "textmodel", "imginfomodel", "voicemodel",
                            "voicetype", "imagemodel"}) {
        const auto value = text_field(form, key);
        if (value && value->size() > kMaxFieldBytes) return refusal("填写的内容过长");
        if (value && !util::is_printable_line(*value)) return refusal("填写的内容含有无效字符");
    }
    if (auto v = text_field(form, "baseurl")) {
        while (!v->empty() && v->back() == '/') v->pop_back();
        if (!valid_base_url(*v)) return refusal("模型服务地址需以 http:// 或 https:// 开头");
        p.baseurl = *v;
    }
    const auto posted_key = text_field(form, "apikey");
    // The form was filled with the masked key, so getting that mask back means the key was not
    // touched. Empty text while a key is stored does count as entered and clears it.
    const bool key_entered = posted_key && *posted_key != mask_api_key(p.apikey);
    // The stored key goes wherever the address points: whoever moves the address of a provider
    // with a key must know (and type again) the key, or the next chat would hand it over.
    if (p.baseurl != provider->baseurl && !provider->apikey.empty() && !key_entered)
        return refusal("更改模型服务地址时，请重新填写 API 密钥");
    if (key_entered) p.apikey = *posted_key;
    if (auto v = text_field(form, "textmodel")) p.textmodel = *v;
    if (auto v = text_field(form, "imginfomodel")) p.imginfomodel = *v;
    if (auto v = text_field(form, "voicemodel")) p.voicemodel = *v;
    if (auto v = text_field(form, "imagemodel")) p.imagemodel = *v;
    // Unlike the model fields, a blank voice is ignored and the stored one stays.
    if (auto v = text_field(form, "voicetype"); v && !v->empty()) p.voicetype = *v;
    if (auto it = form.find("textthink"); it != form.end()) p.textthink = think_flag(*it);
    if (auto it = form.find("imginfothink"); it != form.end()) p.imginfothink = think_flag(*it);
    if (!save(p)) return refusal("保存失败");
    log::info("provider settings changed");
    // Compares values, not which fields were posted: typing the same key again gives false and
    // causes no provider try.
    return {describe(), p.baseurl != provider->baseurl || p.apikey != provider->apikey};
}

}  // namespace tovak::providers
