/*
 * Opens a zip container from disk or memory with libzip, hands out its parts by name and parses
 * them with libxml2. Both ways of opening run the XML setup first and then give the archive to a
 * ZipPackage, which discards it when destroyed. The bytes of the parts read add up in one total
 * kept in the package, so earlier reads can make a later one fail. The free functions at the end
 * work on the nodes of a parsed document.
 */
#include "knowledge/zip_package.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <mutex>

namespace tovak::knowledge {

namespace {

struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

void prepare_xml() {
    // libxml2 wants its global state set up once before threads use it.
    static std::once_flag xml_ready;
    std::call_once(xml_ready, [] { xmlInitParser(); });
}

tl::expected<ZipPackage, std::string> ZipPackage::open(const std::filesystem::path& checked,
                                                       std::string_view kind,
                                                       PackageLimits limits) {
    prepare_xml();
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links in the
    // directories above it are still followed.
    const int fd = ::open(checked.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int error = 0;
    zip_t* archive = fd < 0 ? nullptr : zip_fdopen(fd, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        // zip_fdopen takes over the descriptor only when it succeeds, so after a failure it is
        // still ours to close.
        if (fd >= 0) ::close(fd);
        return tl::unexpected("不是有效的 " + std::string(kind) + " 文件");
    }
    return ZipPackage(archive, limits);
}

tl::expected<ZipPackage, std::string> ZipPackage::open_bytes(std::string_view bytes,
                                                             std::string_view kind,
                                                             PackageLimits limits) {
    prepare_xml();
    zip_error_t error;
    zip_error_init(&error);
    // The 0 keeps libzip from freeing the buffer: it reads the caller's bytes in place, so they
    // have to stay alive as long as the package.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (archive == nullptr) {
        // An archive that opened owns its source; one that failed to open leaves it to be freed
        // here.
        if (source != nullptr) zip_source_free(source);
        return tl::unexpected("不是有效的 " + std::string(kind) + " 文件");
    }
    return ZipPackage(archive, limits);
}

tl::expected<std::optional<std::string>, std::string> ZipPackage::part(const std::string& name) {
    const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), 0);
    if (index < 0) return std::optional<std::string>();
    std::unique_ptr<zip_file_t, ZipFileCloser> file(
        zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) return tl::unexpected("无法读取文件中的“" + name + "”");
    std::string data;
    char buffer[16384];
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
        if (got < 0) return tl::unexpected("文件中的“" + name + "”已损坏");
        if (got == 0) break;
        // The size the directory claims is not trusted: the inflated bytes are counted.
        const auto size = static_cast<std::size_t>(got);
        // The check comes before the append, so data does not grow past the cap; a part of exactly
        // max_part_bytes still passes. Bytes counted before a failure stay in inflated_.
        if (data.size() + size > limits_.max_part_bytes ||
            inflated_ + size > limits_.max_total_bytes)
            return tl::unexpected("文件中的“" + name + "”解压后太大");
        inflated_ += size;
        data.append(buffer, size);
    }
    return std::optional<std::string>(std::move(data));
}

std::vector<std::string> ZipPackage::part_names() const {
    std::vector<std::string> names;
    const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (const char* name = zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), 0))
            names.emplace_back(name);
    }
    return names;
}

tl::expected<XmlDoc, std::string> parse_xml(const std::string& data, const std::string& name) {
    XmlDoc doc(xmlReadMemory(data.data(), static_cast<int>(data.size()), name.c_str(), nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return tl::unexpected("文件中的“" + name + "”不是有效的 XML");
    return doc;
}

std::string_view local_name(const xmlNode* node) {
    return reinterpret_cast<const char*>(node->name);
}

bool is_element(const xmlNode* node, std::string_view name) {
    return node->type == XML_ELEMENT_NODE && local_name(node) == name;
}

std::optional<std::string> attribute(const xmlNode* node, std::string_view name,
                                     bool with_namespace) {
    for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
        if (reinterpret_cast<const char*>(attr->name) != name) continue;
        // The flag chooses between two separate sets: false matches only attributes without a
        // namespace, true only those with one. A search for id finds r:id with true and passes
        // over it with false.
        if (with_namespace != (attr->ns != nullptr)) continue;
        xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(attr));
        std::string out = value != nullptr ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        return out;
    }
    return std::nullopt;
}

std::string text_of(const xmlNode* node) {
    xmlChar* value = xmlNodeGetContent(node);
    std::string out = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return out;
}

}  // namespace tovak::knowledge
