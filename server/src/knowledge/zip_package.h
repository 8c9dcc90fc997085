// Office files are zips of XML parts (.xlsx, .docx, .pptx). A package is opened from a path the
// path rule answered and read within bounds: a small zip can inflate to gigabytes.
#pragma once

#include <libxml/tree.h>
#include <zip.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tovak::knowledge {

struct PackageLimits {
    std::size_t max_part_bytes = 32u << 20;   // one part, inflated
    std::size_t max_total_bytes = 96u << 20;  // every part read from one package, inflated
};

class ZipPackage {
  public:
    // `kind` names the format in the error ("Excel（.xlsx）"). A link put in the checked path's
    // place since the check is refused, not followed.
    static tl::expected<ZipPackage, std::string> open(const std::filesystem::path& checked,
                                                      std::string_view kind, PackageLimits limits);

    // The same for a package held in memory, which must outlive it.
    static tl::expected<ZipPackage, std::string> open_bytes(std::string_view bytes,
                                                            std::string_view kind,
                                                            PackageLimits limits);

    // A part, or nothing when the package has none of that name; an error when it is too large
    // (alone, or with the parts read before it) or damaged.
    tl::expected<std::optional<std::string>, std::string> part(const std::string& name);

    // The names of the parts, in the order the package lists them.
    std::vector<std::string> part_names() const;

  private:
    struct Closer {
        void operator()(zip_t* archive) const { zip_discard(archive); }
    };
    ZipPackage(zip_t* archive, PackageLimits limits) : archive_(archive), limits_(limits) {}

    std::unique_ptr<zip_t, Closer> archive_;
    PackageLimits limits_;
    std::size_t inflated_ = 0;
};

struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// Sets up libxml2 once, before any thread parses.
void prepare_xml();

// A part parsed as data: no network, no entities substituted, no DTD loaded.
tl::expected<XmlDoc, std::string> parse_xml(const std::string& data, const std::string& name);

std::string_view local_name(const xmlNode* node);
bool is_element(const xmlNode* node, std::string_view name);
// An attribute by local name, whatever its namespace ("r:id" is "id").
std::optional<std::string> attribute(const xmlNode* node, std::string_view name,
                                     bool with_namespace = false);
std::string text_of(const xmlNode* node);

template <typename F>
void each_element(const xmlNode* parent, std::string_view name, F&& f) {
    for (const xmlNode* node = parent->children; node != nullptr; node = node->next) {
        if (is_element(node, name)) f(node);
    }
}

// Every element of that name below `node`, in document order (not below a match).
template <typename F>
void each_descendant(const xmlNode* node, std::string_view name, F&& f) {
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (local_name(child) == name) {
            f(child);
        } else {
            each_descendant(child, name, f);
        }
    }
}

}  // namespace tovak::knowledge
